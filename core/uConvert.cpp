/*
 * Converts between calendar parts and TDateTime values, a count of days from 1899-12-30 plus a
 * time-of-day fraction, and reads date-time texts. EncodeDateTime checks the parts, counts days
 * from 0001-01-01 with DaysFromCivil, subtracts the epoch's count and adds the fraction.
 * DecodeDateTime reverses this by searching for the year and then the month. ParseDateTimeText
 * tries the dash, time and digit forms through ParseForms, which cuts the text with ToInt and
 * ParseTime and passes the parts to EncodeDateTime. It calls the supplied now callback only when
 * no form gives a value.
 */
#include "uConvert.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace itarnvale {

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; EncodeDateTime checks the month before it calls this, and the loops here
  // stay within that range.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 0001-01-01 (day 1) in the proleptic Gregorian calendar.
long long DaysFromCivil(int y, int m, int d) {
  long long yy = y - 1;
  // Counts whole years before y under the Gregorian leap rule: for 2000, yy = 1999 gives 1999*365
  // + 499 - 19 + 4 = 730119 days.
  long long days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
  for (int i = 1; i < m; ++i) days += DaysInMonth(y, i);
  return days + d;
}

// 1899-12-30 is day 0 of TDateTime, so subtracting this count makes 1900-01-01 day 2.
const long long kEpochDays = DaysFromCivil(1899, 12, 30);

// A strict integer: optional sign, decimal digits, blanks around ignored.
std::optional<int> ToInt(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = s.find_last_not_of(' ');
  s = s.substr(b, e - b + 1);
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign with no digits is refused, and at most nine digits are allowed, so v cannot overflow an
  // int.
  if (i == s.size() || s.size() - i > 9) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// "h:n:s" or "h:n" into the parts.
bool ParseTime(std::string_view t, DateTimeParts& p) {
  size_t c1 = t.find(':');
  auto h = ToInt(t.substr(0, c1));
  if (!h) return false;
  std::string_view rest = t.substr(c1 + 1);
  size_t c2 = rest.find(':');
  std::optional<int> n, s;
  if (c2 == std::string_view::npos) {
    n = ToInt(rest);
    s = 0;
  } else {
    n = ToInt(rest.substr(0, c2));
    s = ToInt(rest.substr(c2 + 1));
  }
  if (!n || !s) return false;
  p.hour = *h;
  p.minute = *n;
  p.second = *s;
  return true;
}

std::optional<TDateTime> ParseForms(std::string_view text) {
  DateTimeParts p;
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view ys = text.substr(0, dash);
    auto y = ToInt(ys);
    std::string_view rest = text.substr(dash + 1);
    size_t dash2 = rest.find('-');
    if (!y || dash2 == std::string_view::npos) return std::nullopt;
    auto m = ToInt(rest.substr(0, dash2));
    rest = rest.substr(dash2 + 1);
    if (!m) return std::nullopt;
    std::optional<int> d;
    if (rest.find(':') != std::string_view::npos) {
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      d = ToInt(rest.substr(0, sp));
      if (!ParseTime(rest.substr(sp + 1), p)) return std::nullopt;
    } else {
      d = ToInt(rest);
    }
    if (!d) return std::nullopt;
    // Blanks around the year do not count as digits.
    size_t yb = ys.find_first_not_of(' ');
    size_t ye = ys.find_last_not_of(' ');
    // A year written with exactly two characters is taken as a year in the 2000s: "24-3-5" gives
    // 2024.
    p.year = (ye - yb + 1 == 2) ? 2000 + *y : *y;
    p.month = *m;
    p.day = *d;
    return EncodeDateTime(p);
  }
  if (text.find(':') != std::string_view::npos) {
    if (!ParseTime(text, p)) return std::nullopt;
    return EncodeDateTime(p);
  }
  std::string s(text);
  // Twelve characters are made into the fourteen-character yyyymmddhhnnss. "202403051230" gains
  // seconds "00", and "240305123045" gains the century "20". Characters after the fourteenth are
  // not read.
  if (s.size() == 12) s = s.rfind("20", 0) == 0 ? s + "00" : "20" + s;
  if (s.size() < 14) return std::nullopt;
  auto part = [&](size_t pos, size_t len) { return ToInt(std::string_view(s).substr(pos, len)); };
  auto y = part(0, 4), mo = part(4, 2), d = part(6, 2), h = part(8, 2), mi = part(10, 2),
       se = part(12, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  p = {*y, *mo, *d, *h, *mi, *se, 0};
  return EncodeDateTime(p);
}

}  // namespace

std::optional<TDateTime> EncodeDateTime(const DateTimeParts& p) {
  if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > DaysInMonth(p.year, p.month))
    return std::nullopt;
  if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 ||
      p.second > 59 || p.msec < 0 || p.msec > 999)
    return std::nullopt;
  double days = static_cast<double>(DaysFromCivil(p.year, p.month, p.day) - kEpochDays);
  // The fraction is the milliseconds into the day divided by the milliseconds in a day:
  // 12:00:00.000 gives 0.5, so 1899-12-29 12:00 encodes as -1.5.
  double frac = (p.hour * 3600000.0 + p.minute * 60000.0 + p.second * 1000.0 + p.msec) / 86400000.0;
  // Before the epoch the fraction counts away from zero, as the date type does.
  return days >= 0 ? days + frac : days - frac;
}

DateTimeParts DecodeDateTime(TDateTime t) {
  // trunc and fabs undo the sign rule of EncodeDateTime: -1.25 gives day -1 and 6 hours.
  double whole = std::trunc(t);
  double frac = std::fabs(t - whole);
  long long ms = std::llround(frac * 86400000.0);
  long long day = static_cast<long long>(whole);
  // Rounding can reach a whole day, which then carries into the next day away from zero.
  if (ms >= 86400000) {
    ms -= 86400000;
    day += t >= 0 ? 1 : -1;
  }
  long long civil = day + kEpochDays;  // days since 0001-01-01 (day 1)
  DateTimeParts p;
  // No year has more than 366 days, so for dates from year 1 this start is at or below the right
  // year, and the loop only steps forward.
  int y = static_cast<int>(civil / 366) + 1;
  while (DaysFromCivil(y + 1, 1, 1) <= civil) ++y;
  int m = 1;
  while (m < 12 && DaysFromCivil(y, m + 1, 1) <= civil) ++m;
  p.year = y;
  p.month = m;
  p.day = static_cast<int>(civil - DaysFromCivil(y, m, 1)) + 1;
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.msec = static_cast<int>(ms % 1000);
  return p;
}

DateTimeParts LocalNowParts() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  // A leap second (tm_sec 60) is held at 59 so that EncodeDateTime accepts the parts.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
          tm.tm_sec > 59 ? 59 : tm.tm_sec, ms};
}

// Falls back to 0, the epoch itself, if the parts are refused.
TDateTime NowDateTime() { return EncodeDateTime(LocalNowParts()).value_or(0); }

TDateTime ParseDateTimeText(std::string_view text, const std::function<TDateTime()>& now) {
  // now is called only when the text gives no date-time.
  if (auto v = ParseForms(text)) return *v;
  return now();
}

}  // namespace itarnvale
