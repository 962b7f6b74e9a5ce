// The profiled var and std over f64 values: the untimed twin's steps, in the
// twin's order, with the clock read around each phase (build, merge,
// materialize, reorder) and the partial and final group counts recorded.
#include "groupby/profile.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "groupby/single_paths.hpp"
#include "platform/fatal.hpp"

namespace native::groupby {

timespec monotonic_now() noexcept {
  timespec ts{};
  // A failed read stops the process here, so callers never compute with the zeroed ts.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    platform::fatal("clock_gettime(CLOCK_MONOTONIC) failed");
  }
  return ts;
}

double seconds_between(const timespec& start, const timespec& end) noexcept {
  // Compares seconds first, then nanoseconds, so a reversed pair gives 0.0 instead of a negative
  // duration.
  if (end.tv_sec < start.tv_sec || (end.tv_sec == start.tv_sec && end.tv_nsec < start.tv_nsec)) {
    return 0.0;
  }
  long long sec = static_cast<long long>(end.tv_sec) - static_cast<long long>(start.tv_sec);
  long long nsec = static_cast<long long>(end.tv_nsec) - static_cast<long long>(start.tv_nsec);
  // Borrows one second when the nanosecond part went negative. From 1 s 900000000 ns to 3 s
  // 100000000 ns: sec 2 and nsec -800000000 become 1 and 200000000, which gives 1.2.
  if (nsec < 0) {
    sec -= 1;
    nsec += 1000000000LL;
  }
  // The subtraction is done in integers and only the small difference becomes a double, so a large
  // clock reading costs no precision.
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

namespace {

// Carries a failure over to the profiled result type by moving the error out of alternative 1. The
// caller must have seen a nonzero index() first, and e's error is moved from afterwards.
template <class T>
platform::Expected<ProfiledResult> profile_error(platform::Expected<T>& e) {
  return platform::Expected<ProfiledResult>(std::in_place_index<1>, std::move(std::get<1>(e)));
}

// Partitioned branch with row ids of type RowId.
template <class State, Order O, class RowId>
platform::Expected<ProfiledResult> profile_partitioned(std::span<const std::int64_t> keys,
                                                       std::span<const double> values) {
  ProfiledResult out;
  ProfileTimings& t = out.timings;
  PhaseTimer timer;
  // The timer's constructor has already started the clock, so this first phase needs no restart().
  auto built = build_partitioned_deterministic_firstseen_states<State, double, RowId>(keys, values);
  if (built.index() != 0) {
    return profile_error(built);
  }
  t.local_build_s = timer.lap();
  // The groups are counted before materialize, which takes the partitions by move. The count falls
  // between lap() and restart(), so no phase is charged for it.
  std::uint64_t groups = 0;
  for (const auto& part : std::get<0>(built)) {
    groups += part.states.size();
  }
  // A key's rows all hash to one partition, so no group is split between parts: the partial and
  // final counts are equal and the merge time is zero.
  t.partial_group_total = groups;
  t.final_group_count = groups;
  t.merge_s = 0.0;
  timer.restart();
  auto fs = materialize_partitioned_deterministic_firstseen_states<State, RowId>(
      std::move(std::get<0>(built)));
  t.materialize_s = timer.lap();
  if constexpr (O == Order::Sorted) {
    // Swapping with an empty temporary frees the storage, which clear() would keep. It happens
    // before the restart, so the release is not timed.
    std::vector<RowId>().swap(fs.first_rows);
    timer.restart();
    reorder_single_result_by_key(fs.result);
    t.reorder_s = timer.lap();
  } else {
    timer.restart();
    // The span views fs.first_rows, so the vector may be freed only after the reorder returns.
    // That release lies before lap() and counts as reorder time.
    reorder_single_result_by_first_seen(fs.result, std::span<const RowId>(fs.first_rows));
    std::vector<RowId>().swap(fs.first_rows);
    t.reorder_s = timer.lap();
  }
  out.result = std::move(fs.result);
  return out;
}

// Deterministic branch: untimed chunk list, then fold, reduce and
// materialize timed inside the engine, then the timed reorder.
template <class State, Order O>
platform::Expected<ProfiledResult> profile_deterministic(std::span<const std::int64_t> keys,
                                                         std::span<const double> values) {
  ProfiledResult out;
  ProfileTimings& t = out.timings;
  if constexpr (O == Order::Sorted) {
    // Lengths are tested before planning, since the plan is made from the number of values alone.
    if (auto e = check_lengths(keys.size(), values.size())) {
      return platform::Expected<ProfiledResult>(std::in_place_index<1>, std::move(*e));
    }
    std::vector<ChunkRange> chunks = plan_deterministic_chunks(values.size());
    // Passing &t has the engine write its own phase times into out.timings; only reorder_s is left
    // to set here.
    auto fs = run_deterministic_chunks<State, double, NoRowId>(keys, values, chunks, &t);
    std::vector<ChunkRange>().swap(chunks);
    PhaseTimer timer;
    reorder_single_result_by_key(fs.result);
    t.reorder_s = timer.lap();
    out.result = std::move(fs.result);
  } else {
    using RowId = FirstSeenRowId<O>;
    // Tests the lengths and, for 32-bit row ids, the row limit too, so a failure returns before
    // any row is folded.
    auto chunks = firstseen_chunk_list<RowId>(keys.size(), values.size());
    if (chunks.index() != 0) {
      return profile_error(chunks);
    }
    auto fs = run_deterministic_chunks<State, double, RowId>(keys, values, std::get<0>(chunks), &t);
    PhaseTimer timer;
    reorder_single_result_by_first_seen(fs.result, std::span<const RowId>(fs.first_rows));
    std::vector<RowId>().swap(fs.first_rows);
    t.reorder_s = timer.lap();
    out.result = std::move(fs.result);
  }
  return out;
}

}  // namespace

// Routes the call once, then runs the chosen engine. The router runs ahead of the length tests,
// which works because it reads only the keys, and its time is in none of the recorded phases. With
// 4096 keys or fewer it answers false, so small inputs take the deterministic branch.
template <Agg A, Order O>
platform::Expected<ProfiledResult> profile_single(std::span<const std::int64_t> keys,
                                                  std::span<const double> values) {
  static_assert(A == Agg::Var || A == Agg::Std, "only var and std are profiled");
  static_assert(O != Order::Engine, "profiled runs are sorted or first-seen");
  using State = StateFor<A, double>;
  if (should_use_partitioned_std_var_engine(keys)) {
    if constexpr (O == Order::Sorted) {
      // As the twin: the first rows would be dropped unread, so none is kept.
      return profile_partitioned<State, O, NoRowId>(keys, values);
    } else {
      return profile_partitioned<State, O, FirstSeenRowId<O>>(keys, values);
    }
  }
  return profile_deterministic<State, O>(keys, values);
}

// The template's body is in this source file, so other translation units can link only to the
// combinations instantiated here: var and std, each in sorted and both first-seen orders. A new
// combination needs its own line.
template platform::Expected<ProfiledResult> profile_single<Agg::Var, Order::Sorted>(
    std::span<const std::int64_t>, std::span<const double>);
template platform::Expected<ProfiledResult> profile_single<Agg::Var, Order::FirstSeenU32>(
    std::span<const std::int64_t>, std::span<const double>);
template platform::Expected<ProfiledResult> profile_single<Agg::Var, Order::FirstSeenU64>(
    std::span<const std::int64_t>, std::span<const double>);
template platform::Expected<ProfiledResult> profile_single<Agg::Std, Order::Sorted>(
    std::span<const std::int64_t>, std::span<const double>);
template platform::Expected<ProfiledResult> profile_single<Agg::Std, Order::FirstSeenU32>(
    std::span<const std::int64_t>, std::span<const double>);
template platform::Expected<ProfiledResult> profile_single<Agg::Std, Order::FirstSeenU64>(
    std::span<const std::int64_t>, std::span<const double>);

}  // namespace native::groupby
