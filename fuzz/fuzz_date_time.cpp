// Fuzz target: date-time texts as clients write them (ParseDateTimeText,
// uConvert.h): the dash form, the time form and the digit form.
//
// Invariants checked:
//   - a text either gives "now" (the clock is not read: a fixed value stands
//     for it) or a date-time of a possible date from year 1 to 9999;
//   - a date-time read splits into parts that make the same date-time;
//   - the parts written in the dash form "yyyy-m-d h:n:s" read back to the
//     same date-time (no text gives milliseconds).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "uConvert.h"

using namespace itarnvale;

namespace {
// No date-time of year 1 to 9999 is this far from the epoch.
constexpr TDateTime kNow = -1e9;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TDateTime t = ParseDateTimeText(text, [] { return kNow; });
  if (t == kNow) return 0;
  FUZZ_CHECK(std::isfinite(t));
  const DateTimeParts p = DecodeDateTime(t);
  FUZZ_CHECK(p.year >= 1 && p.year <= 9999);
  FUZZ_CHECK(p.msec == 0);
  const std::optional<TDateTime> again = EncodeDateTime(p);
  FUZZ_CHECK(again.has_value() && *again == t);

  char dash[64];
  std::snprintf(dash, sizeof dash, "%04d-%d-%d %d:%d:%d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  FUZZ_CHECK(ParseDateTimeText(dash, [] { return kNow; }) == t);
  return 0;
}
