// Addition that stops at the type's limits instead of wrapping: the counters of a turn
// add up figures that providers report, and those are untrusted.
#pragma once

#include <concepts>
#include <limits>

namespace ostine::agent {

template <std::integral T>
constexpr T saturating_add(T a, T b) {
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  if constexpr (std::is_unsigned_v<T>) {
    return std::numeric_limits<T>::max();
  } else {
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  }
}

}  // namespace ostine::agent
