/*
 * Turns system-clock times into 24-character UTC stamps and back. `now_stamp` goes through
 * `format_stamp` and keeps its last result per thread, so the cache needs no lock. `parse_stamp`
 * checks the layout, then the digits, then the ranges, and builds a time only when all three hold.
 */
#include "core/time.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace marlevon::core {

std::string format_stamp(Clock::time_point t) {
  using namespace std::chrono;
  auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor division so times before 1970 still truncate toward the past.
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  // Division truncates toward zero, so -1 ms gives secs 0 and ms -1; this makes it secs -1 and ms
  // 999, printed as 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  auto dp = floor<days>(sys_seconds(seconds(secs)));
  year_month_day ymd(dp);
  // The day was floored, so this stays within 0..86399 before 1970 too: for secs -1 the day starts
  // at -86400 and the result is 86399.
  long long sod = secs - duration_cast<seconds>(dp.time_since_epoch()).count();
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600, (sod / 60) % 60,
                sod % 60, ms);
  return buf;
}

std::string now_stamp() {
  // Asked for many times a millisecond while a run's events are applied: written once per tick.
  thread_local std::int64_t last_tick = INT64_MIN;
  thread_local std::string last;
  auto now = Clock::now();
  auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (tick != last_tick) {
    last = format_stamp(now);
    last_tick = tick;
  }
  return last;
}

std::optional<Clock::time_point> parse_stamp(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS.mmmZ
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.' || s[23] != 'Z')
    return std::nullopt;
  // Accepts digits only, so a sign or a space fails; with at most four digits per field the int
  // cannot overflow.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se, ms;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se) ||
      !num(20, 3, ms))
    return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates such as 30 February. Second 60 is refused as well, so a leap second's stamp
  // gives none.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return Clock::time_point(duration_cast<Clock::duration>(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) +
                                                          seconds(se) + milliseconds(ms)));
}

std::int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace marlevon::core
