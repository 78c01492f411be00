#pragma once
// Time stamps as the system writes them: RFC 3339 in UTC with exactly three fractional digits and
// the suffix `Z`, e.g. 2025-01-02T03:04:05.678Z (truncated, not rounded, to milliseconds).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlevon::core {

using Clock = std::chrono::system_clock;

// The current time as a stamp.
std::string now_stamp();

// A given time as a stamp.
std::string format_stamp(Clock::time_point t);

// Reads a stamp of exactly the form above back into a time; anything else gives none.
std::optional<Clock::time_point> parse_stamp(std::string_view text);

// Milliseconds since the Unix epoch, now.
std::int64_t unix_millis();

}  // namespace marlevon::core
