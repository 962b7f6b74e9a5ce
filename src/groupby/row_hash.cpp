#include "groupby/row_hash.hpp"

#include <array>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/keys.hpp"

namespace native::groupby {

namespace {
constexpr std::size_t HASH_PASS_GRAIN = 16384;
}  // namespace

void compute_single_key_row_hashes(std::span<const std::int64_t> keys, std::span<std::uint64_t> hashes) {
  platform::check_invariant(hashes.size() == keys.size(), "hash vector of the wrong length");
  const std::array<std::span<const std::int64_t>, 1> cols{keys};
  platform::parallel_for_ranges(0, keys.size(), HASH_PASS_GRAIN, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      hashes[r] = compute_hash_fixed<1>(std::span<const std::span<const std::int64_t>>(cols), r);
    }
  });
}

}  // namespace native::groupby
