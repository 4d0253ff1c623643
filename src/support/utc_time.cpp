/*
 * Formats Unix seconds as a UTC timestamp: flooring to the day gives the calendar date, and the
 * seconds left within that day give the time of day.
 */
#include "support/utc_time.h"

#include <chrono>
#include <cstdio>

namespace tdx {

std::string formatUtcTime(std::int64_t t) {
  const std::chrono::sys_seconds when{std::chrono::seconds(t)};
  // Flooring rather than truncating keeps negative times on the day they fall in. -1 floors to day
  // -1, 1969-12-31, leaving 86399 seconds, which is 23:59:59.
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time(when - day);
  char text[64];
  static_cast<void>(std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), static_cast<long long>(time.hours().count()),
                                  static_cast<long long>(time.minutes().count()),
                                  static_cast<long long>(time.seconds().count())));
  return text;
}

}  // namespace tdx
