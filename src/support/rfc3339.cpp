// RFC 3339 date-times: the verification time that a caller gives, the dates
// of the collateral's documents, and every time that a finding shows.
#include <chrono>
#include <cstdio>
#include <string>

#include <tdx-evidence/text.h>

namespace tdx {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the years of four digits.
constexpr std::int64_t kFirstFormatted = -62167219200;
constexpr std::int64_t kLastFormatted = 253402300799;

// The digits of text[at, at + count), which the caller has checked.
int number(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

}  // namespace

Result<std::int64_t> parseRFC3339(std::string_view text) {
  const auto bad = [&] { return Error("not an RFC 3339 time such as 2026-01-31T12:00:00Z: " + quote(text)); };
  // full-date "T" partial-time, then time-secfrac and time-offset.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size()) return bad();
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    const bool fits = kShape[i] == 'd' ? isDigit(c) : kShape[i] == 'T' ? (c == 'T' || c == 't') : c == kShape[i];
    if (!fits) return bad();
  }
  std::string_view rest = text.substr(kShape.size());
  if (rest.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < rest.size() && isDigit(rest[digits])) ++digits;
    if (digits == 1) return bad();
    rest.remove_prefix(digits);
  }
  std::int64_t offset = 0;
  if (rest != "Z" && rest != "z") {
    constexpr std::string_view kOffset = "+dd:dd";
    if (rest.size() != kOffset.size() || (rest[0] != '+' && rest[0] != '-') || !isDigit(rest[1]) || !isDigit(rest[2]) ||
        rest[3] != ':' || !isDigit(rest[4]) || !isDigit(rest[5])) {
      return bad();
    }
    const int hours = number(rest, 1, 2);
    const int minutes = number(rest, 4, 2);
    if (hours > 23 || minutes > 59) return bad();
    offset = (rest[0] == '+' ? 1 : -1) * (std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60);
  }
  const std::chrono::year_month_day day{std::chrono::year(number(text, 0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number(text, 5, 2))),
                                        std::chrono::day(static_cast<unsigned>(number(text, 8, 2)))};
  const int hour = number(text, 11, 2);
  const int minute = number(text, 14, 2);
  const int second = number(text, 17, 2);
  if (!day.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  const std::int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
  const std::int64_t local =
      days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + (second == 60 ? 59 : second);
  const std::int64_t utc = local - offset;
  // A leap second is inserted at the end of a UTC day alone (RFC 3339,
  // section 5.7: 23:59:60Z, or 15:59:60-08:00 in local time).
  if (second == 60 && utc - floorDiv(utc, kSecondsPerDay) * kSecondsPerDay != kSecondsPerDay - 1) return bad();
  return utc;
}

std::string formatRFC3339(std::int64_t t) {
  if (t < kFirstFormatted || t > kLastFormatted) return std::to_string(t) + " (Unix seconds)";
  const std::int64_t days = floorDiv(t, kSecondsPerDay);
  const std::int64_t seconds = t - days * kSecondsPerDay;
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};
  // Room for the widest value of every field, which the compiler cannot
  // bound from the ranges checked above.
  char text[96];
  static_cast<void>(std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), static_cast<long long>(seconds / 3600),
                                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60)));
  return text;
}

}  // namespace tdx
