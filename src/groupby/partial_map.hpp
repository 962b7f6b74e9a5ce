// Partial maps of the chunked engines: key -> aggregator state, or key ->
// (state, first row) on first-seen paths, with the per-row fold and the
// merge of a later map's entry into an earlier map's entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "groupby/contract.hpp"
#include "platform/hash_map.hpp"

namespace native::groupby {

template <class State, class RowId>
struct FirstSeenEntry {
  State state;
  RowId first_row;
};

template <class State, class RowId>
using MapValue = std::conditional_t<tracks_first_row<RowId>, FirstSeenEntry<State, RowId>, State>;

template <class State, class RowId>
using PartialMap = platform::HashMap<std::int64_t, MapValue<State, RowId>>;

template <class State, class RowId>
State& state_of(MapValue<State, RowId>& v) {
  if constexpr (tracks_first_row<RowId>) {
    return v.state;
  } else {
    return v;
  }
}

// Converts to T by calling f() only when the map actually inserts, so that a
// lookup of a present key builds nothing.
template <class T, class F>
struct LazyValue {
  F f;
  operator T() const { return f(); }  // NOLINT(google-explicit-constructor)
};
template <class T, class F>
LazyValue<T, F> lazy_value(F f) {
  return LazyValue<T, F>{std::move(f)};
}

// Folds row `row` (key, value) into `map`: an absent key gets the state built
// from its first value (equal to `new` followed by `update`) and, on
// first-seen paths, this row as its first row; a present key keeps the
// smaller first row and takes `update`. The entry exists before the value is
// looked at, so a NaN value still creates its group.
template <class State, class RowId, class V>
[[gnu::always_inline]] inline void fold_row(PartialMap<State, RowId>& map, std::int64_t key, V value,
                                             std::size_t row) {
  using In = typename State::In;
  const In x = static_cast<In>(value);
  using Value = MapValue<State, RowId>;
  if constexpr (tracks_first_row<RowId>) {
    const RowId r = static_cast<RowId>(row);
    auto [it, inserted] = map.try_emplace(key, lazy_value<Value>([&] {
                                            return Value{State::from_first(x), r};
                                          }));
    if (!inserted) {
      Value& e = it->second;
      if (r < e.first_row) {
        e.first_row = r;
      }
      e.state.update(x);
    }
  } else {
    (void)row;
    auto [it, inserted] =
        map.try_emplace(key, lazy_value<Value>([&] { return State::from_first(x); }));
    if (!inserted) {
      it->second.update(x);
    }
  }
}

// left takes right in: the smaller first row, then left.merge(right), left
// standing for the earlier rows.
template <class State, class RowId>
inline void merge_value(MapValue<State, RowId>& left, MapValue<State, RowId>&& right) {
  if constexpr (tracks_first_row<RowId>) {
    if (right.first_row < left.first_row) {
      left.first_row = right.first_row;
    }
    left.state.merge(std::move(right.state));
  } else {
    left.merge(std::move(right));
  }
}

// Merges the map of later rows (`right`, consumed and freed) into the map of
// earlier rows (`left`): a shared key combines as merge_value(left, right), a
// key only on the right moves over unchanged. The smaller of the two maps is
// the one walked; walking `left` instead computes the same left-then-right
// combination into a temporary and leaves the union in `left`.
template <class State, class RowId>
void merge_partial_maps(PartialMap<State, RowId>& left, PartialMap<State, RowId>&& right) {
  using Map = PartialMap<State, RowId>;
  using Value = MapValue<State, RowId>;
  Map r(std::move(right));
  if (r.empty()) {
    return;
  }
  if (left.empty()) {
    left.swap(r);
    return;
  }
  if (left.size() >= r.size()) {
    for (auto& kv : r) {
      auto [it, inserted] = left.try_emplace(kv.first, std::move(kv.second));
      if (!inserted) {
        merge_value<State, RowId>(it->second, std::move(kv.second));
      }
    }
  } else {
    for (auto& kv : left) {
      auto [it, inserted] = r.try_emplace(kv.first, std::move(kv.second));
      if (!inserted) {
        Value combined(std::move(kv.second));
        merge_value<State, RowId>(combined, std::move(it->second));
        it->second = std::move(combined);
      }
    }
    left.swap(r);
  }
}

}  // namespace native::groupby
