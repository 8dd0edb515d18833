// Numbers of the statistics that cannot be right. Anything may have written
// a statistics document; a number that no pass can have written (not
// finite, negative where a count or size must not be, or more than a mail
// file can hold) is kept as INVALID: every format shows it as invalid (JSON
// as null), and no sum, list, chart or forecast takes it.
#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace report {

inline constexpr double INVALID = std::numeric_limits<double>::quiet_NaN();
inline constexpr char INVALID_TEXT[] = "invalid";

// Every value that was read as possible is finite.
inline bool IsInvalid(double value) { return !std::isfinite(value); }

// What a number of the statistics measures, and so how large it can be: the
// platform gives a database's size and quota in KB as 32-bit numbers, and
// the task counts documents and attachments in 32-bit counters.
enum class Measure { kCount, kBytes, kKilobytes };
inline constexpr double BYTES_PER_KB = 1024.0;
inline constexpr double MAX_COUNT = 4294967295.0;
inline constexpr double MAX_KILOBYTES = 4294967295.0;
inline constexpr double MAX_BYTES = MAX_KILOBYTES * BYTES_PER_KB;

// Whether a pass can have written `value` for what it measures: finite,
// not negative and not more than that measure can hold.
inline bool IsPossible(double value, Measure measure) {
  const double most = measure == Measure::kCount ? MAX_COUNT
                      : measure == Measure::kBytes ? MAX_BYTES
                                                   : MAX_KILOBYTES;
  return std::isfinite(value) && value >= 0 && value <= most;
}

// A number as a warning names it: "inf", "-3", "1e+308".
inline std::string ShownNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Sums leave invalid values out.
inline void AddValid(double* sum, double value) {
  if (!IsInvalid(value)) *sum += value;
}

}  // namespace report
