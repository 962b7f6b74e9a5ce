// Independent references for the single-key engine tests: a sequential pass
// in row order, and a model of the deterministic chunk plan with its
// pairwise merge tree, both built from the aggregator states alone.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"

namespace groupby_test {

template <class Out>
struct Expected {
  // key -> (value, first row)
  std::unordered_map<std::int64_t, std::pair<Out, std::uint64_t>> groups;
};

// One pass over the rows in row order per key.
template <class State, class V>
Expected<typename State::Out> sequential_reference(std::span<const std::int64_t> keys,
                                                   std::span<const V> values) {
  std::unordered_map<std::int64_t, std::pair<State, std::uint64_t>> acc;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    const auto x = static_cast<typename State::In>(values[r]);
    auto it = acc.find(keys[r]);
    if (it == acc.end()) {
      acc.emplace(keys[r], std::make_pair(State::from_first(x), std::uint64_t{r}));
    } else {
      it->second.first.update(x);
    }
  }
  Expected<typename State::Out> out;
  for (auto& [k, v] : acc) {
    out.groups.emplace(k, std::make_pair(std::move(v.first).finalize_owned(), v.second));
  }
  return out;
}

// Chunks of `chunk_size` rows, each folded in row order, and per key the
// level-by-level pairwise tree over the chunk index (pairs (0, 1), (2, 3),
// ..., an odd last one carried), a chunk without the key standing aside.
template <class State, class V>
Expected<typename State::Out> chunk_tree_model(std::span<const std::int64_t> keys,
                                               std::span<const V> values, std::size_t chunk_size) {
  const std::size_t n = keys.size();
  Expected<typename State::Out> out;
  if (n == 0) {
    return out;
  }
  const std::size_t chunks = (n + chunk_size - 1) / chunk_size;
  std::unordered_map<std::int64_t, std::vector<std::optional<State>>> per_key;
  std::unordered_map<std::int64_t, std::uint64_t> first;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t c = r / chunk_size;
    auto& slots = per_key[keys[r]];
    if (slots.empty()) {
      slots.resize(chunks);
      first[keys[r]] = r;
    }
    const auto x = static_cast<typename State::In>(values[r]);
    if (!slots[c]) {
      slots[c].emplace(State::from_first(x));
    } else {
      slots[c]->update(x);
    }
  }
  for (auto& [key, slots] : per_key) {
    std::vector<std::optional<State>> level = std::move(slots);
    while (level.size() > 1) {
      std::vector<std::optional<State>> next;
      for (std::size_t j = 0; j + 1 < level.size(); j += 2) {
        std::optional<State> l = std::move(level[j]);
        std::optional<State> r = std::move(level[j + 1]);
        if (l && r) {
          l->merge(std::move(*r));
        } else if (r) {
          l = std::move(r);
        }
        next.push_back(std::move(l));
      }
      if (level.size() % 2 == 1) {
        next.push_back(std::move(level.back()));
      }
      level = std::move(next);
    }
    out.groups.emplace(key, std::make_pair(std::move(*level[0]).finalize_owned(), first[key]));
  }
  return out;
}

// The deterministic chunk plan: k = ceil(n / 131072) clamped to [4, 2048]
// chunks of ceil(n / k) rows.
template <class State, class V>
Expected<typename State::Out> deterministic_model(std::span<const std::int64_t> keys,
                                                  std::span<const V> values) {
  const std::size_t n = keys.size();
  if (n == 0) {
    return {};
  }
  std::size_t k = (n + 131071) / 131072;
  k = std::min<std::size_t>(std::max<std::size_t>(k, 4), 2048);
  return chunk_tree_model<State, V>(keys, values, (n + k - 1) / k);
}

template <class T>
std::uint64_t bits_of(T v) {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(v);
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

// Bit-for-bit equality, every NaN of one payload counting as equal.
template <class T>
bool same_bits(T a, T b) {
  if constexpr (std::is_same_v<T, double>) {
    if (std::isnan(a) && std::isnan(b)) {
      return true;
    }
  }
  return bits_of(a) == bits_of(b);
}

inline std::string show(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (0x%016llx)", v,
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return buf;
}
inline std::string show(std::int64_t v) { return std::to_string(v); }

}  // namespace groupby_test
