#include "platform/hash_map.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/fatal.hpp"

namespace native::platform {
namespace {

std::atomic<const std::array<std::uint64_t, 8>*> g_seed_block{nullptr};
std::atomic<std::uint64_t> g_map_counter{0};

// Fills `out` from the kernel's secure random source, retrying on EINTR and
// on short reads.
void read_random(unsigned char* out, std::size_t n) noexcept {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fatal("could not read the hash seeds from the operating system's random source");
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

const std::array<std::uint64_t, 8>& hash_seeds() noexcept {
  const auto* block = g_seed_block.load(std::memory_order_acquire);
  if (block != nullptr) [[likely]] {
    return *block;
  }
  auto* fresh = new (std::nothrow) std::array<std::uint64_t, 8>();
  if (fresh == nullptr) {
    fatal("could not allocate the hash seed block");
  }
  unsigned char bytes[64];
  read_random(bytes, sizeof bytes);
  std::memcpy(fresh->data(), bytes, sizeof bytes);
  // Publish only into an empty slot: if another thread won the race, every
  // thread must use its block, so that one key always hashes alike.
  const std::array<std::uint64_t, 8>* expected = nullptr;
  if (g_seed_block.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;
  return *expected;
}

MapSeed next_map_seed() noexcept {
  const auto& s = hash_seeds();
  const std::uint64_t n = g_map_counter.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t mix = fold_multiply(s[4] ^ n, s[5] | 1);
  const std::uint64_t finish = fold_multiply(s[6] + n, s[7] | 1) | 1;
  return MapSeed{mix, finish};
}

}  // namespace native::platform
