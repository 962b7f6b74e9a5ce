// The few-key grouping's passes: the scatter through line buffers, and
// folded states that take their rows round after round. Neither may change
// where a value lands or what a group's fold gives.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "groupby/few_keys_grouped.hpp"
#include "groupby/line_scatter.hpp"
#include "groupby/paged_scatter.hpp"
#include "groupby/slots.hpp"
#include "few_keys_test_rows.hpp"
#include "groupby_reference.hpp"

namespace gb = native::groupby;
using groupby_test::same_bits;
using groupby_test::show;

namespace {

// Slot sequences scattered through line buffers (of one and of four lines
// per slot, and of four lines with a tag per value) into a buffer at every
// phase against a slot's buffer, against a plain scatter with the same
// cursors. The slots' places leave gaps between them and do not start on
// lines, so first and last lines are partial; bytes outside every place
// keep their marker, in the tags' buffer too. The cases run one after
// another on one thread, so each takes the line buffers of the one before
// (what they still hold is never written out); the last has more slots
// than a block the thread keeps holds.
template <std::size_t LINES, bool TAGGED = false>
void check_line_scatter() {
  struct Case {
    std::size_t slots;
    std::size_t values;
  };
  const std::vector<Case> cases = {{1, 0},  {1, 1},  {1, 7},  {1, 8}, {1, 9},   {1, 31},
                                   {1, 32}, {1, 33}, {3, 40}, {5, 3}, {2, 150}, {100, 5000},
                                   {1200, 9000}};
  constexpr std::int64_t MARK = -7;
  constexpr std::size_t PHASES = 8 * LINES;
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    for (std::size_t phase = 0; phase < PHASES; ++phase) {
      std::vector<std::size_t> slot_of(c.values);
      std::vector<std::uint64_t> count(c.slots, 0);
      for (std::size_t i = 0; i < c.values; ++i) {
        slot_of[i] = rng() % c.slots;
        ++count[slot_of[i]];
      }
      // Slot s's place starts after a gap of s % 3 elements.
      std::vector<std::uint64_t> start(c.slots);
      std::uint64_t at = 0;
      for (std::size_t s = 0; s < c.slots; ++s) {
        at += s % 3;
        start[s] = at;
        at += count[s];
      }
      std::vector<std::int64_t> want(at + 16, MARK);
      std::vector<std::int64_t> storage(at + 16 + PHASES, MARK);
      std::int64_t* dst = storage.data() + phase;
      // The tags' buffer at the values' phase (its lines start at the same
      // indices): from a line boundary, as many tags on as values lie
      // before the values' first line boundary.
      constexpr std::uint16_t TAG_MARK = 0xfffe;
      constexpr std::size_t PER_LINE = 8 * LINES;
      std::vector<std::uint16_t> want_tags(at + 16, TAG_MARK);
      std::vector<std::uint16_t> tag_storage(at + 16 + 2 * PER_LINE + 32, TAG_MARK);
      const std::size_t value_phase =
          (reinterpret_cast<std::uintptr_t>(dst) / sizeof(std::int64_t)) % PER_LINE;
      const std::size_t to_line =
          (64 - reinterpret_cast<std::uintptr_t>(tag_storage.data()) % 64) % 64 / 2;
      std::uint16_t* tags = tag_storage.data() + to_line + value_phase;
      std::vector<std::uint64_t> plain_cursor = start;
      std::vector<std::uint64_t> cursor = start;
      using Scatter =
          std::conditional_t<TAGGED, gb::LineScatter<std::int64_t, LINES, std::uint16_t>,
                             gb::LineScatter<std::int64_t, LINES>>;
      std::optional<Scatter> scatter;
      if constexpr (TAGGED) {
        scatter.emplace(dst, tags, cursor.data(), c.slots);
      } else {
        scatter.emplace(dst, cursor.data(), c.slots);
      }
      for (std::size_t i = 0; i < c.values; ++i) {
        const auto x = static_cast<std::int64_t>(i * 31 + 5);
        const std::uint64_t place = plain_cursor[slot_of[i]]++;
        want[place] = x;
        if constexpr (TAGGED) {
          const auto tag = static_cast<std::uint16_t>(i * 7 + slot_of[i]);
          want_tags[place] = tag;
          scatter->put(slot_of[i], x, tag);
        } else {
          scatter->put(slot_of[i], x);
        }
      }
      scatter->finish();
      const std::string label = std::to_string(LINES) + (TAGGED ? " tagged" : "") + " lines, " +
                                std::to_string(c.slots) + " slots, " +
                                std::to_string(c.values) + " values, phase " +
                                std::to_string(phase);
      EXPECT_EQ(cursor, plain_cursor) << label;
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(dst[i], want[i]) << label << " at " << i;
      }
      for (std::size_t i = 0; i < phase; ++i) {
        ASSERT_EQ(storage[i], MARK) << label;
      }
      if constexpr (TAGGED) {
        for (std::size_t i = 0; i < want_tags.size(); ++i) {
          ASSERT_EQ(tags[i], want_tags[i]) << label << " tag at " << i;
        }
        for (std::uint16_t* t = tag_storage.data(); t < tags; ++t) {
          ASSERT_EQ(*t, TAG_MARK) << label;
        }
      }
    }
  }
}

TEST(LineScatter, PlacesEveryValueWhereAPlainScatterWould) {
  check_line_scatter<1>();
  check_line_scatter<4>();
  check_line_scatter<4, true>();
}

// Two tasks scattering into neighbouring parts of the same slots' places,
// as the grouping's blocks do: the lines they share are written by both,
// each its own elements.
TEST(LineScatter, NeighbouringTasksShareLinesWithoutLosingValues) {
  constexpr std::size_t SLOTS = 4;
  constexpr std::size_t PER_TASK = 37;  // values per task and slot
  std::vector<double> storage(2 * SLOTS * PER_TASK + 8, -1.0);
  double* dst = storage.data() + 3;
  for (int round = 0; round < 20; ++round) {
    tbb::task_arena arena(2);
    arena.execute([&] {
      native::platform::parallel_for_each_index(0, 2, [&](std::size_t t) {
        std::vector<std::uint64_t> cursor(SLOTS);
        for (std::size_t s = 0; s < SLOTS; ++s) {
          cursor[s] = (2 * s + t) * PER_TASK;
        }
        gb::LineScatter<double> scatter(dst, cursor.data(), SLOTS);
        for (std::size_t i = 0; i < PER_TASK; ++i) {
          for (std::size_t s = 0; s < SLOTS; ++s) {
            scatter.put(s, static_cast<double>(1000 * s + 100 * t + i + round));
          }
        }
        scatter.finish();
      });
    });
    for (std::size_t s = 0; s < SLOTS; ++s) {
      for (std::size_t t = 0; t < 2; ++t) {
        for (std::size_t i = 0; i < PER_TASK; ++i) {
          ASSERT_EQ(dst[(2 * s + t) * PER_TASK + i],
                    static_cast<double>(1000 * s + 100 * t + i + round))
              << "slot " << s << " task " << t << " value " << i;
        }
      }
    }
  }
}

// Slot sequences scattered into pages, with plain and with non-temporal
// line writes: read back page by page (each slot's full pages, then its
// last one up to its fill), every slot's values come back in the order
// they were put. Among the cases, slots whose values end on a line or page
// boundary or just past one, slots with no value, and one slot holding
// half the values over many pages. The pages taken stay within the
// region's bound (the scatter aborts beyond it).
template <bool Stream>
void check_paged_scatter() {
  using Scatter = gb::PagedScatter<double, Stream>;
  constexpr std::size_t PAGE = Scatter::PAGE;
  struct Case {
    std::size_t slots;
    std::size_t values;
  };
  const std::vector<Case> cases = {{1, 0},        {1, 1},        {1, 31},      {1, 32},
                                   {1, 33},       {1, PAGE - 1}, {1, PAGE},    {1, PAGE + 1},
                                   {1, 3 * PAGE}, {3, 2000},     {7, 5},       {100, 60000}};
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    std::vector<std::vector<double>> want(c.slots);
    std::vector<std::size_t> slot_of(c.values);
    for (std::size_t i = 0; i < c.values; ++i) {
      // Half the values to slot 0, the rest anywhere; over 7 slots, slots
      // 3..6 get none.
      slot_of[i] = rng() % 2 == 0 ? 0 : rng() % std::min<std::size_t>(c.slots, 3);
      if (c.slots == 100) {
        slot_of[i] = rng() % 2 == 0 ? 0 : rng() % c.slots;
      }
      want[slot_of[i]].push_back(static_cast<double>(i) + 0.5);
    }
    typename Scatter::Pages pages;
    pages.capacity_pages = Scatter::Pages::pages_for(c.values, c.slots);
    std::vector<double, native::platform::ScratchAllocator<double>> region(
        pages.capacity_pages * PAGE);
    pages.region = region.data();
    {
      Scatter scatter(pages, c.slots);
      const auto writer = scatter.writer();
      for (std::size_t i = 0; i < c.values; ++i) {
        writer.put(slot_of[i], static_cast<double>(i) + 0.5);
      }
      scatter.finish();
    }
    const std::string label =
        std::to_string(c.slots) + " slots, " + std::to_string(c.values) + " values";
    ASSERT_LE(pages.slot_of_page.size(), pages.capacity_pages) << label;
    ASSERT_EQ(pages.last_fill.size(), c.slots) << label;
    std::vector<std::size_t> last(c.slots, ~std::size_t{0});
    for (std::size_t i = 0; i < pages.slot_of_page.size(); ++i) {
      last[pages.slot_of_page[i]] = i;
    }
    ASSERT_EQ(pages.last_page.size(), c.slots) << label;
    for (std::size_t s = 0; s < c.slots; ++s) {
      ASSERT_EQ(pages.last_page[s], last[s]) << label << ", slot " << s;
    }
    std::vector<std::vector<double>> got(c.slots);
    for (std::size_t i = 0; i < pages.slot_of_page.size(); ++i) {
      const std::size_t s = pages.slot_of_page[i];
      const std::size_t len = i == last[s] ? pages.last_fill[s] : PAGE;
      ASSERT_LE(len, PAGE) << label;
      got[s].insert(got[s].end(), region.data() + i * PAGE, region.data() + i * PAGE + len);
    }
    for (std::size_t s = 0; s < c.slots; ++s) {
      ASSERT_EQ(got[s], want[s]) << label << ", slot " << s;
    }
  }
}

TEST(PagedScatter, GivesBackEverySlotsValuesInTheirOrder) {
  check_paged_scatter<false>();
  check_paged_scatter<true>();
}

using few_keys_test::make_rows;
using few_keys_test::range_pool;
using few_keys_test::Rows;

template <class State, class V, class Slots>
std::optional<gb::FirstSeenResult<typename State::Out, std::uint64_t>> grouped(
    const Rows& d, std::span<const V> values, Slots& slots, bool partition_order,
    std::optional<gb::few_keys::GroupingPlan> plan) {
  return gb::few_keys::run_grouped<State, V, std::uint64_t>(d.keys, values, slots, partition_order,
                                                           plan);
}

template <class R>
void expect_same(const R& got, const R& want, const std::string& label) {
  ASSERT_EQ(got.result.keys, want.result.keys) << label;
  ASSERT_EQ(got.first_rows, want.first_rows) << label;
  ASSERT_EQ(got.result.values.size(), want.result.values.size()) << label;
  for (std::size_t g = 0; g < got.result.values.size(); ++g) {
    ASSERT_TRUE(same_bits(got.result.values[g], want.result.values[g]))
        << label << " key " << got.result.keys[g] << ": got " << show(got.result.values[g])
        << ", want " << show(want.result.values[g]);
  }
}

// Every plan of rounds and line buffers gives the values, keys, first rows
// and group order of one plain round, which in turn matches a sequential
// fold per key in row order.
template <class State, class V, class Slots>
void expect_plans_agree(const Rows& d, std::span<const V> values, Slots& slots,
                        const std::string& label) {
  const std::size_t n = d.keys.size();
  // Plans with owned_from_slots 0 put every folded state through the owner
  // lists, whatever its slot count; those with paged_from_rows_per_slot 0
  // put every one over fewer slots into pages, and with 10 the rounds of
  // 1000 rows into pages but a short last round not.
  constexpr std::size_t ALL = ~std::size_t{0};
  const std::vector<gb::few_keys::GroupingPlan> plans = {
      {1, 0},          {7, 0},          {1000, 0},         {1000, ALL},
      {n - 1, 0},      {n, 0},          {1, 0, 0},         {1000, 0, 0},
      {n, 0, 0},       {n, ALL, 0},     {1, 0, ALL, 0},    {7, ALL, ALL, 0},
      {1000, 0, ALL, 0}, {n - 1, ALL, ALL, 0}, {n, 0, ALL, 0}, {1000, 0, ALL, 10}};
  const auto want_seq = groupby_test::sequential_reference<State, V>(d.keys, values);
  for (const bool partition_order : {false, true}) {
    const auto one = grouped<State, V>(d, values, slots, partition_order,
                                       gb::few_keys::GroupingPlan{n, ~std::size_t{0}});
    ASSERT_TRUE(one.has_value()) << label;
    ASSERT_EQ(one->result.keys.size(), want_seq.groups.size()) << label;
    for (std::size_t g = 0; g < one->result.keys.size(); ++g) {
      const auto& [value, first] = want_seq.groups.at(one->result.keys[g]);
      ASSERT_TRUE(same_bits(one->result.values[g], value)) << label;
      ASSERT_EQ(one->first_rows[g], first) << label;
    }
    for (const auto& plan : plans) {
      const auto got = grouped<State, V>(d, values, slots, partition_order, plan);
      ASSERT_TRUE(got.has_value()) << label;
      expect_same(*got, *one,
                  label + " rounds of " + std::to_string(plan.round_rows) +
                      (plan.streamed_bytes == 0 ? " through lines" : " plain") +
                      (plan.owned_from_slots == 0 ? ", owner lists" : "") +
                      (plan.paged_from_rows_per_slot == 0 ? ", pages" : "") +
                      (partition_order ? ", partition order" : ", slot order"));
    }
  }
}

TEST(GroupingRounds, EveryPlanGivesTheValuesOfOneRound) {
  const std::vector<std::int64_t> spread_pool = {std::numeric_limits<std::int64_t>::min(), -5,
                                                 3, 1 << 30, 777777777777,
                                                 std::numeric_limits<std::int64_t>::max()};
  const Rows dense = make_rows(5000, range_pool(1, 20), 3);
  const Rows spread = make_rows(3001, spread_pool, 4);
  // More slots than owner lists: each list folds several slots in turn.
  const Rows wide = make_rows(10000, range_pool(-70, 79), 5);
  for (int threads : {1, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const std::string t = " T=" + std::to_string(threads);
      gb::DenseSlots d{1, 20};
      expect_plans_agree<native::ProdAggF64, double>(dense, dense.f64, d, "dense prod f64" + t);
      expect_plans_agree<native::VarAggF64, double>(dense, dense.f64, d, "dense var f64" + t);
      expect_plans_agree<native::StdAggF64, std::int64_t>(dense, dense.i64, d,
                                                          "dense std i64" + t);
      expect_plans_agree<native::MedianAggF64, double>(dense, dense.f64, d,
                                                       "dense median f64" + t);
      gb::DenseSlots w{-70, 150};
      expect_plans_agree<native::VarAggF64, double>(wide, wide.f64, w, "wide var f64" + t);
      expect_plans_agree<native::ProdAggF64, double>(wide, wide.f64, w, "wide prod f64" + t);
      expect_plans_agree<native::StdAggF64, std::int64_t>(wide, wide.i64, w, "wide std i64" + t);
      gb::SharedSlots s1(16);
      expect_plans_agree<native::ProdAggF64, double>(spread, spread.f64, s1, "shared prod f64" + t);
      gb::SharedSlots s2(16);
      expect_plans_agree<native::MedianAggI64, std::int64_t>(spread, spread.i64, s2,
                                                             "shared median i64" + t);
    });
  }
}

// Over a shared table only the first block of the rows from 0 marks first
// rows; keys first met in later blocks or rounds get theirs from the scan
// after the grouping. Among them the table's vacant marker value, a key
// whose every value is NaN (a median group of no listed value) and one in
// the last row only.
TEST(GroupingRounds, KeysMetAfterTheFirstBlockGetTheirFirstRows) {
  constexpr std::size_t N = 24000;
  Rows d = few_keys_test::late_keys_rows(N, 6000, 8, 300, gb::SharedSlots::VACANT_KEY, 61);
  constexpr std::int64_t ONLY_NAN = 0x5151515151;
  constexpr std::int64_t LAST_ROW = -0x2222222222;
  for (const std::size_t r : {std::size_t{15000}, std::size_t{20001}}) {
    d.keys[r] = ONLY_NAN;
    d.f64[r] = std::numeric_limits<double>::quiet_NaN();
  }
  d.keys[N - 1] = LAST_ROW;
  for (int threads : {1, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const std::string t = " T=" + std::to_string(threads);
      // 64 rows per slot at least, or the grouping declines the call.
      gb::SharedSlots s1(N / 64);
      expect_plans_agree<native::ProdAggF64, double>(d, d.f64, s1, "late prod f64" + t);
      gb::SharedSlots s2(N / 64);
      expect_plans_agree<native::VarAggF64, double>(d, d.f64, s2, "late var f64" + t);
      gb::SharedSlots s3(N / 64);
      expect_plans_agree<native::MedianAggF64, double>(d, d.f64, s3, "late median f64" + t);
    });
  }
}

// A key the numbering refuses in a late round gives the whole call up,
// whatever the earlier rounds folded.
TEST(GroupingRounds, AKeyRefusedInALateRoundGivesUp) {
  Rows d = make_rows(4000, range_pool(1, 4), 9);
  d.keys[3999] = 5;  // outside the dense numbering 1..4
  for (int threads : {1, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      gb::DenseSlots slots{1, 4};
      for (const std::size_t round : {std::size_t{100}, std::size_t{4000}}) {
        EXPECT_FALSE((grouped<native::ProdAggF64, double>(d, d.f64, slots, false,
                                                          gb::few_keys::GroupingPlan{round, 0})
                          .has_value()))
            << "rounds of " << round << " T=" << threads;
      }
    });
  }
}

}  // namespace
