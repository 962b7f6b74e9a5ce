// Small helpers shared by the accumulator states.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>

namespace native {

// The NaN a state returns when its group has no value to give: the positive
// quiet NaN, whatever NaNs the input held.
inline constexpr double EMPTY_GROUP_NAN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

// True for every NaN, whatever its sign and payload: a NaN is the one value
// that does not compare equal to itself.
constexpr bool is_nan(double x) noexcept { return x != x; }

// The form a state takes in the few-key folds, which keep one state per
// slot in an array and update it on every row: itself unless a state names
// a leaner form with the same results (next to the state).
template <class State>
struct SlotFoldForm {
  using type = State;
};
template <class State>
using slot_fold_form_t = typename SlotFoldForm<State>::type;

// The form for tables that meet few rows of each slot (many keys, each
// piece of rows a few hundred rows a key or fewer): the few-key form unless
// a state names one of its own (next to the state).
template <class State>
struct SparseSlotFoldForm {
  using type = slot_fold_form_t<State>;
};
template <class State>
using sparse_slot_fold_form_t = typename SparseSlotFoldForm<State>::type;

// A fold form narrower still, for values within its bound (`takes`): a
// piece of rows that meets a value beyond it goes on in the form above,
// its states so far widened into it. The few-key form unless a state names
// one (next to the state).
template <class State>
struct BoundedSlotFoldForm {
  using type = slot_fold_form_t<State>;
};
template <class State>
using bounded_slot_fold_form_t = typename BoundedSlotFoldForm<State>::type;

// Whether a fold form takes only some values (names a static `takes`, and
// its wider form `Wide`, into which `widened()` turns a state).
template <class Form>
inline constexpr bool bounds_values = requires(typename Form::In x, const Form& f) {
  { Form::takes(x) } -> std::same_as<bool>;
  { f.widened() } -> std::same_as<typename Form::Wide>;
};

// A bounded form's wider form; any other form's own.
template <class Form>
struct WidenedFoldForm {
  using type = Form;
};
template <class Form>
  requires bounds_values<Form>
struct WidenedFoldForm<Form> {
  using type = typename Form::Wide;
};
template <class Form>
using widened_fold_form_t = typename WidenedFoldForm<Form>::type;

// The most rows a fold form takes exactly: all unless it names a MAX_ROWS.
template <class Form>
constexpr std::uint64_t fold_form_max_rows() noexcept {
  if constexpr (requires { Form::MAX_ROWS; }) {
    return Form::MAX_ROWS;
  } else {
    return ~std::uint64_t{0};
  }
}

}  // namespace native
