// Numbers of the statistics that cannot be right. Anything may have written
// a statistics document; a number that no pass can have written (not
// finite, negative where a count or size must not be, or more than a mail
// file can hold) is kept as INVALID: every format shows it as invalid (JSON
// as null), and no sum, list, chart or forecast takes it.
#pragma once

#include <cmath>
#include <limits>

namespace report {

inline constexpr double INVALID = std::numeric_limits<double>::quiet_NaN();
inline constexpr char INVALID_TEXT[] = "invalid";

// Every value that was read as possible is finite.
inline bool IsInvalid(double value) { return !std::isfinite(value); }

// Sums leave invalid values out.
inline void AddValid(double* sum, double value) {
  if (!IsInvalid(value)) *sum += value;
}

}  // namespace report
