// Dates as the terminals' world counts them: a double whose whole part is
// the day number since 30 December 1899 and whose fraction is the time of
// day (the device library's and the automation clients' date type).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace itarnvale {

using TDateTime = double;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, msec = 0;
  bool operator==(const DateTimeParts&) const = default;
};

// Nothing when the date or the time is impossible.
std::optional<TDateTime> EncodeDateTime(const DateTimeParts& p);
DateTimeParts DecodeDateTime(TDateTime t);
TDateTime NowDateTime();  // local time
DateTimeParts LocalNowParts();

// Reads a date-time text in one of three forms (dash form "yy[yy]-m-d[ h:n[:s]]",
// time form "h:n[:s]", digit form "yyyymmddhhnn[ss]" / "yymmddhhnnss").
// Any conversion error or impossible date gives `now()` instead.
TDateTime ParseDateTimeText(std::string_view text,
                            const std::function<TDateTime()>& now = NowDateTime);

}  // namespace itarnvale
