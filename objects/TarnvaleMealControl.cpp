/*
 * Converts canteen-terminal settings between the client's comma-and-line texts and the fixed-size
 * byte tables the library takes, and registers the MealControl class. The meal functions are pure
 * encode/decode pairs: an Encode reads one entry per line and one field per comma item into a
 * zero-filled table, and a Text function walks every table slot back into lines ended by "\r\n".
 * MealControlRows covers members that are one library call. RegisterMealControl adds the rest
 * through AddMeal: its prepare step builds the table from the client's text before any connect, so
 * a text that cannot be converted is refused with no terminal traffic, and its operation step
 * makes the library call with the prepared work.
 */
#include "TarnvaleMealControl.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "CodePage.h"
#include "CommaText.h"
#include "CycleMembers.h"
#include "uOString.h"

namespace itarnvale {

namespace meal {

namespace {

// Item i (from 0) of a comma-text line, "" past its end.
std::string_view Item(const std::vector<std::string>& items, size_t i) {
  // The view points into `items`, so it is valid only while that vector lives; a missing item
  // reads as an empty text, which lets a short line fall through to each field's own rule for
  // empty input.
  return i < items.size() ? std::string_view(items[i]) : std::string_view();
}

// Characters [from, from + 2) of a text, read leniently.
int32_t LenientPart(std::string_view item, size_t from) {
  // Reads a two-character slice of an "HHMM" item: "0830" gives 8 from 0 and 30 from 2; "8" gives
  // 0 from 2. substr clips at the end, so "083" gives 3 from 2.
  return from < item.size() ? LenientInt(item.substr(from, 2)) : 0;
}
// The strict twin: an item shorter than `from` reaches StrictDecimal as an empty text, so
// StrictDecimal's rule for empty text decides the result instead of a silent 0.
int32_t StrictPart(std::string_view item, size_t from) {
  return StrictDecimal(from < item.size() ? item.substr(from, 2) : std::string_view());
}

// A time byte of the span table: the number the Set wrote, in two digits
// (three above 99). The terminal keeps hours and minutes as numbers, so a
// minute of 48 is 48, never the character '0' that shares its code.
std::string TimeByte(uint8_t b) {
  char two[8];
  // Precision 2 zero-pads to at least two digits: 5 gives "05", 48 gives "48", 200 gives "200".
  // Eight bytes hold any uint8_t's three digits and the terminating zero.
  std::snprintf(two, sizeof two, "%.2d", b);
  return two;
}

// The UTF-8 sequence of code point cp (below 0x800).
std::string Utf8Of(uint32_t cp) {
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  // Two-byte form: for U+00E9 the lead is 0xC0 | 3 = 0xC3 and the follower is 0x80 | 0x29 = 0xA9.
  // A cp at or above 0x800 would need three bytes and is outside the precondition.
  return {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
}

}  // namespace

// Parses an optional sign, whole digits and up to two fraction digits into hundredths. Digits
// after the second fraction digit are accepted but dropped, not rounded: "12.345" gives 1234,
// "-3.5" gives -350, ".5" gives 50 and "12." gives 1200. Blanks around the text are trimmed;
// anything else left over throws.
int32_t PriceInHundredths(std::string_view text) {
  const std::string_view t = TrimBlanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int64_t whole = 0, cents = 0;
  size_t digits = 0;
  // The lambda always throws, so its declared int32_t result is never produced and each call site
  // uses it as a statement.
  auto fail = [&]() -> int32_t { throw TableTextError("'" + std::string(text) + "' is no price"); };
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
    whole = whole * 10 + (t[i] - '0');
    // Capping the whole part at the int32 limit while reading keeps the int64 from overflowing on
    // long digit runs; the scaled value is checked again below.
    if (whole > std::numeric_limits<int32_t>::max()) fail();
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (size_t k = 0; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++k, ++digits)
      if (k < 2) cents += (t[i] - '0') * (k == 0 ? 10 : 1);
  }
  // `digits` counts whole and fraction digits together, so "", "-" and "." are refused while ".5"
  // is a price.
  if (digits == 0 || i != t.size()) fail();
  const int64_t v = (negative ? -1 : 1) * (whole * 100 + cents);
  // The check after scaling by 100 catches values like "30000000", whose whole part fits but whose
  // 3000000000 hundredths do not.
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) fail();
  return static_cast<int32_t>(v);
}

std::string HundredthsText(int32_t v) {
  // The magnitude is taken in 64 bits so negating the most negative int32 cannot overflow.
  const int64_t a = v < 0 ? -static_cast<int64_t>(v) : v;
  char text[32];
  // Whole part, then the remainder padded to two digits: -1205 gives "-12.05", 7 gives "0.07", -5
  // gives "-0.05".
  std::snprintf(text, sizeof text, "%s%lld.%.2lld", v < 0 ? "-" : "", static_cast<long long>(a / 100),
                static_cast<long long>(a % 100));
  return text;
}

std::vector<uint8_t> EncodePriceMenu(std::string_view ansi) {
  std::vector<uint8_t> menu(kMenuSize, 0);
  const std::vector<std::string> items = SplitCommaText(ansi);
  // Item i goes to bytes 4i..4i+3. Items past kMenuPrices are ignored and missing ones leave 0, so
  // an empty text sends an all-zero menu.
  for (size_t i = 0; i < std::min(items.size(), kMenuPrices); ++i) EncodeInt32(menu, 4 * i, LenientInt(items[i]));
  return menu;
}

std::string PriceMenuText(ConstBytes menu) {
  std::string text;
  // Every one of the kMenuPrices slots is written, zeros included; `menu` must hold at least 4 *
  // kMenuPrices bytes.
  for (size_t i = 0; i < kMenuPrices; ++i) text += (i ? "," : "") + std::to_string(DecodeInt32(menu, 4 * i));
  return text;
}

std::vector<uint8_t> EncodeSpanPrices(std::string_view ansi) {
  namespace L = span_layout;
  std::vector<uint8_t> table(kSpanTableSize, 0);
  const std::vector<std::string> lines = SplitLines(ansi);
  // Lines past kSpanEntries are ignored; entries with no line stay all zero.
  for (size_t i = 0; i < std::min(lines.size(), kSpanEntries); ++i) {
    const std::vector<std::string> items = SplitCommaText(lines[i]);
    const Bytes e = Bytes(table).subspan(i * kSpanEntrySize, kSpanEntrySize);
    // Hours and minutes come from "HHMM" items 0 and 1 and are narrowed to one byte each. Items 2
    // and 4 of a line are never read.
    e[L::kBeginHour] = static_cast<uint8_t>(LenientPart(Item(items, 0), 0));
    e[L::kBeginMinute] = static_cast<uint8_t>(LenientPart(Item(items, 0), 2));
    e[L::kEndHour] = static_cast<uint8_t>(LenientPart(Item(items, 1), 0));
    e[L::kEndMinute] = static_cast<uint8_t>(LenientPart(Item(items, 1), 2));
    EncodeInt32(e, L::kValueA, StrictDecimal(Item(items, 3)));
    // PriceInHundredths refuses an empty item, so every line that is present needs a sixth item
    // holding a price; "0830,1130,,5,,12.50,0" stores begin 8:30, end 11:30, ValueA 5, price 1250
    // and ValueC 0.
    EncodeInt32(e, L::kPrice, PriceInHundredths(Item(items, 5)));
    EncodeInt32(e, L::kValueC, StrictDecimal(Item(items, 6)));
  }
  return table;
}

std::string SpanPricesText(ConstBytes table) {
  namespace L = span_layout;
  std::string text;
  // Every one of the kSpanEntries entries gets a line, unused ones included. Each line has four
  // fields: begin "HHMM", end "HHMM", ValueA, and the price as the stored count of hundredths in
  // plain digits.
  for (size_t i = 0; i < kSpanEntries; ++i) {
    const ConstBytes e = table.subspan(i * kSpanEntrySize, kSpanEntrySize);
    text += TimeByte(e[L::kBeginHour]) + TimeByte(e[L::kBeginMinute]) + "," + TimeByte(e[L::kEndHour]) +
            TimeByte(e[L::kEndMinute]) + "," + std::to_string(DecodeInt32(e, L::kValueA)) + "," +
            std::to_string(DecodeInt32(e, L::kPrice)) + "\r\n";
  }
  return text;
}

std::vector<uint8_t> EncodeEnterpriseIds(std::string_view utf8) {
  std::vector<uint8_t> table(kEnterpriseTableSize, 0);
  const std::vector<std::string> lines = SplitLines(utf8);
  // One entry per line, at most kEnterpriseEntries; each line is "count,identifier". The count is
  // stored as given, and count / 2 identifier bytes are written, capped at the entry's
  // kEnterpriseIdBytes.
  for (size_t i = 0; i < std::min(lines.size(), kEnterpriseEntries); ++i) {
    const std::vector<std::string> items = SplitCommaText(lines[i]);
    // A count below 2 (negative ones too) is kept with no identifier byte.
    const int32_t n = StrictDecimal(Item(items, 0));
    const Bytes e = Bytes(table).subspan(i * kEnterpriseEntrySize, kEnterpriseEntrySize);
    EncodeInt32(e, 0, n);
    const std::string_view id = Item(items, 1);
    size_t at = 0;
    // Each identifier byte takes either two hexadecimal characters or one two-byte UTF-8
    // character. An identifier too short for count / 2 bytes throws, because past its end the
    // two-character read below finds nothing. Example: count 4 with "0AFF" stores 0x0A and 0xFF;
    // count 3 with "0A" stores 0x0A.
    for (size_t k = 0; k < std::min<size_t>(static_cast<size_t>(std::max(n, 0)) / 2, kEnterpriseIdBytes); ++k) {
      const uint8_t c = at < id.size() ? static_cast<uint8_t>(id[at]) : 0;
      if ((c == 0xC2 || c == 0xC3) && at + 1 < id.size()) {
        // U+0080..U+00FF; only U+00A1 and above stand for themselves.
        const uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<uint8_t>(id[at + 1]) & 0x3Fu);
        if (cp < 0xA1) throw TableTextError("identifier character below U+00A1");
        e[4 + k] = static_cast<uint8_t>(cp);
        at += 2;
        continue;
      }
      // The "$" prefix makes TryStrictInt read the two characters as hexadecimal.
      const std::optional<int32_t> v = at + 2 <= id.size() ? TryStrictInt("$" + std::string(id.substr(at, 2)))
                                                            : std::nullopt;
      // A sign or a blank in front is refused whatever the parse gives, so each byte is exactly
      // two hexadecimal characters.
      if (!v || id[at] == '-' || id[at] == '+' || id[at] == ' ')
        throw TableTextError("identifier '" + std::string(id) + "' has no byte at " + std::to_string(at));
      e[4 + k] = static_cast<uint8_t>(*v);
      at += 2;
    }
  }
  return table;
}

std::string EnterpriseIdsText(ConstBytes table) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < kEnterpriseEntries; ++i) {
    const ConstBytes e = table.subspan(i * kEnterpriseEntrySize, kEnterpriseEntrySize);
    const int32_t n = DecodeInt32(e, 0);
    text += std::to_string(n) + ",";
    // The first n identifier bytes, at most the entry's 8. The Set writes
    // n / 2 of them (n counts hexadecimal digits); the read shows the zero
    // bytes after those too, so it never hides a byte a terminal holds, and
    // the text written back stores the same bytes.
    for (size_t k = 0; k < static_cast<size_t>(std::clamp<int32_t>(n, 0, kEnterpriseIdBytes)); ++k) {
      const uint8_t b = e[4 + k];
      // Bytes from 161 up are written back as the UTF-8 character EncodeEnterpriseIds accepts for
      // them; the rest are written as two uppercase hexadecimal digits. Both forms parse back to
      // the same byte.
      if (b >= 161) {
        text += Utf8Of(b);
      } else {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
      }
    }
    text += "\r\n";
  }
  return text;
}

std::string ConsumeSpansText(ConstBytes table) {
  std::string text;
  for (size_t i = 0; i < kConsumeSpanEntries; ++i) {
    // Each entry is 16 bytes holding four 32-bit values at 4-byte steps, written as one
    // comma-joined line per entry.
    for (size_t k = 0; k < 4; ++k) text += (k ? "," : "") + std::to_string(DecodeInt32(table, 16 * i + 4 * k));
    text += "\r\n";
  }
  return text;
}

std::vector<uint8_t> EncodePeriods(int32_t count, std::string_view ansi) {
  namespace L = period_layout;
  std::vector<uint8_t> table(kPeriodTableSize, 0);
  const std::vector<std::string> lines = SplitLines(ansi);
  // Only the first `count` entries are written, with `count` clamped to 0..kPeriods; entries past
  // it stay zero.
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(count, 0)), kPeriods);
  // Extra lines beyond the count are ignored, but missing ones are refused before anything is
  // encoded.
  if (lines.size() < n) throw TableTextError("fewer period lines than the count");
  for (size_t i = 0; i < n; ++i) {
    const std::vector<std::string> items = SplitCommaText(lines[i]);
    const Bytes e = Bytes(table).subspan(i * kPeriodSize, kPeriodSize);
    // Times use the strict reader, so an "HHMM" item that StrictDecimal refuses throws; the flag
    // and P, Q and R use the lenient readers.
    EncodeInt32(e, L::kBeginHour, StrictPart(Item(items, 0), 0));
    EncodeInt32(e, L::kBeginMinute, StrictPart(Item(items, 0), 2));
    EncodeInt32(e, L::kEndHour, StrictPart(Item(items, 1), 0));
    EncodeInt32(e, L::kEndMinute, StrictPart(Item(items, 1), 2));
    e[L::kFlag] = LenientFlag(Item(items, 2)) ? 1 : 0;
    EncodeInt32(e, L::kP, LenientInt(Item(items, 3)));
    EncodeInt32(e, L::kQ, LenientInt(Item(items, 4)));
    EncodeInt32(e, L::kR, LenientInt(Item(items, 5)));
  }
  return table;
}

std::string PeriodsText(ConstBytes table, int32_t count) {
  namespace L = period_layout;
  std::string text;
  // Stops at the terminal's count, at the table's end, or at the first entry whose P is 0, which
  // hides that entry and every later one.
  for (size_t i = 0; i < kPeriods && static_cast<int64_t>(i) < count; ++i) {
    const ConstBytes e = table.subspan(i * kPeriodSize, kPeriodSize);
    const int32_t p = DecodeInt32(e, L::kP);
    if (p == 0) break;
    char head[64];
    // Each line is begin "HHMM", end "HHMM", P, Q, R and then the flag as "1" or "0".
    std::snprintf(head, sizeof head, "%.2d%.2d,%.2d%.2d,", DecodeInt32(e, L::kBeginHour),
                  DecodeInt32(e, L::kBeginMinute), DecodeInt32(e, L::kEndHour), DecodeInt32(e, L::kEndMinute));
    text += head + std::to_string(p) + "," + std::to_string(DecodeInt32(e, L::kQ)) + "," +
            std::to_string(DecodeInt32(e, L::kR)) + "," + (e[L::kFlag] != 0 ? "1" : "0") + "\r\n";
  }
  return text;
}

std::vector<uint8_t> EncodeDinner(std::string_view ansi) {
  namespace L = dinner_layout;
  std::vector<uint8_t> table(kDinnerTableSize, 0);
  const std::vector<std::string> lines = SplitLines(ansi);
  // All kDinnerEntries lines are required. Extra lines are ignored.
  if (lines.size() < kDinnerEntries) throw TableTextError("fewer than 4 meal lines");
  for (size_t i = 0; i < kDinnerEntries; ++i) {
    const std::vector<std::string> items = SplitCommaText(lines[i]);
    const Bytes e = Bytes(table).subspan(i * kDinnerEntrySize, kDinnerEntrySize);
    EncodeInt32(e, L::kValue, StrictDecimal(Item(items, 0)));
    // Texts are cut to the field width in the system ANSI code page, so a long meal name is
    // shortened instead of refused.
    EncodeText(e, {L::kText1, L::kTextWidth}, SystemCodePage().CutAnsi(Item(items, 1), L::kTextWidth));
    EncodeText(e, {L::kText2, L::kTextWidth}, SystemCodePage().CutAnsi(Item(items, 2), L::kTextWidth));
    // The amount is read as a plain integer; DinnerText shows the stored integer as hundredths.
    EncodeInt32(e, L::kAmount, StrictDecimal(Item(items, 3)));
  }
  return table;
}

std::string DinnerText(ConstBytes table) {
  namespace L = dinner_layout;
  std::string text;
  for (size_t i = 0; i < kDinnerEntries; ++i) {
    const ConstBytes e = table.subspan(i * kDinnerEntrySize, kDinnerEntrySize);
    // Each line starts with the entry's index and ends with a trailing comma. The stored kValue is
    // not part of the line.
    text += std::to_string(i) + "," + DecodeText(e, {L::kText1, L::kTextWidth}) + "," +
            DecodeText(e, {L::kText2, L::kTextWidth}) + "," + HundredthsText(DecodeInt32(e, L::kAmount)) + ",\r\n";
  }
  return text;
}

std::string AIDDataText(const c_api::TAIDDataRec* recs) {
  std::string text;
  for (size_t i = 0; i < kAIDRecords; ++i) {
    auto utf8 = [](const uint16_t* w) {
      std::u16string s;
      // Reads a zero-ended UTF-16 text through the record's pointer, stopping at kAIDTextUnits
      // units; a null pointer gives an empty text.
      for (size_t n = 0; w != nullptr && n < kAIDTextUnits && w[n] != 0; ++n) s.push_back(static_cast<char16_t>(w[n]));
      return Utf16ToUtf8(s);
    };
    // Value[0] is left out; each line shows Value[1] to Value[3] and the two texts.
    text += std::to_string(recs[i].Value[1]) + "," + std::to_string(recs[i].Value[2]) + "," +
            std::to_string(recs[i].Value[3]) + "," + utf8(recs[i].Text1) + "," + utf8(recs[i].Text2) + "\r\n";
  }
  return text;
}

std::vector<AIDRecord> ParseAIDData(std::string_view utf8) {
  const std::vector<std::string> lines = SplitLines(utf8);
  std::vector<AIDRecord> recs(kAIDRecords);
  for (size_t i = 0; i < kAIDRecords; ++i) {
    AIDRecord& r = recs[i];
    // A record with no line is sent as {index, 0, 0, 0} with empty texts, so a short text still
    // fills all kAIDRecords records.
    if (i >= lines.size()) {
      r.values = {static_cast<int32_t>(i), 0, 0, 0};
      continue;
    }
    const std::vector<std::string> items = SplitCommaText(lines[i]);
    for (size_t k = 0; k < 4; ++k) r.values[k] = StrictDecimal(Item(items, k));
    // Texts are cut to kAIDTextUnits - 1 UTF-16 units, one unit below the limit AIDDataText reads
    // up to.
    r.text1 = Utf8ToUtf16(std::string(Item(items, 4))).substr(0, kAIDTextUnits - 1);
    r.text2 = Utf8ToUtf16(std::string(Item(items, 5))).substr(0, kAIDTextUnits - 1);
  }
  return recs;
}

std::string ManagerCardText(ConstBytes buffer) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < kManagerCardBytes; ++i) {
    // Each byte becomes two uppercase hexadecimal digits, high nibble first: 0x3A gives "3A".
    text.push_back(kDigits[buffer[i] >> 4]);
    text.push_back(kDigits[buffer[i] & 15]);
  }
  return text;
}

}  // namespace meal

namespace {

using Library = DeviceCycle::Library;
// Rows and members that name no variant use S; B is the variant that, per the section note in
// MealControlRows, turns every exception into 8 and leaves the connection open.
constexpr CycleVariant S = CycleVariant::kStandard;
constexpr CycleVariant B = CycleVariant::kKeepOpenOnException;

// The table formatters share one signature; all of them except TableFormatListFormat ignore the
// count argument.
std::string TableFormatManagerCard(ConstBytes b, int32_t) { return meal::ManagerCardText(b); }
std::string TableFormatListFormat(ConstBytes b, int32_t count) {
  // The count the terminal reports limits how much of the buffer is shown: 300 on a 1024-byte
  // buffer shows 300 bytes, and a negative count shows none.
  const size_t n = static_cast<size_t>(std::clamp<int32_t>(count, 0, static_cast<int32_t>(b.size())));
  return BytesToHexText(b.first(n), n);
}
std::string TableFormatSpans(ConstBytes b, int32_t) { return meal::SpanPricesText(b); }
std::string TableFormatConsumeSpans(ConstBytes b, int32_t) { return meal::ConsumeSpansText(b); }
std::string TableFormatDinner(ConstBytes b, int32_t) { return meal::DinnerText(b); }

std::u16string WideArg(const CallFrame& f, const std::string& name) {
  const Variant& v = f.Arg(name);
  // An empty or null argument becomes an empty text; anything else goes through a BSTR conversion,
  // so numbers are accepted as text too.
  std::u16string w = v.is_empty() || v.is_null() ? std::u16string() : v.ChangeType(VarType::BStr, name).bstr();
  // One unit is kept free for the terminating zero. If the cut ends on a high surrogate it is
  // dropped too, so no half pair reaches the library: with a 1024-unit buffer, 1023 units are
  // kept, or 1022 when unit 1023 is a high surrogate.
  if (w.size() > CallFrame::kTextBufferSize - 1) {
    w.resize(CallFrame::kTextBufferSize - 1);
    if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
  }
  return w;
}
// The pointer is into `w`'s own buffer and is zero-ended; it is valid only while that string lives
// unchanged.
const uint16_t* Wide(const std::u16string& w) { return reinterpret_cast<const uint16_t*>(w.c_str()); }

// A member with its own steps: `prepare` runs in the check step (after the
// lookup, before any connect; BadArgument gives its code, any other
// exception 8) and hands its work to `op`, which runs as the operation.
template <typename Work>
void AddMeal(ClassTable<TMealControl>& t, const BindingContext& ctx, const std::string& member, CycleVariant v,
             std::function<Work(CallFrame&)> prepare, std::function<void(CallFrame&, Work&, Library&, int32_t&)> op) {
  // The name is built once per registration and shared by every call's steps.
  auto name = std::make_shared<const std::string>("MealControl." + member);
  AddCycleMember(t, ctx, member, [v, name, prepare, op](CallFrame& f, std::shared_ptr<void>& keep) {
    // Each call gets a fresh Work, so calls never share a prepared table. Storing it in `keep`
    // ties its life to the call's holder as well as to the step lambdas.
    auto work = std::make_shared<Work>();
    keep = work;
    DeviceCycle::Steps steps{.variant = v, .member = *name};
    // The check step captures the frame by reference, so it relies on the frame outliving the
    // steps. Only BadArgument is caught here; any other exception leaves the lambda.
    steps.check = [&f, work, prepare]() -> int32_t {
      try {
        *work = prepare(f);
      } catch (const BadArgument& e) {
        return e.code();
      }
      return rcOK;
    };
    // The operation receives the very Work that the check step filled, so the text is converted
    // only once per call.
    steps.operation = [&f, work, op](Library& lib, int32_t& Result) { op(f, *work, lib, Result); };
    return steps;
  });
}

// Work for members that convert nothing in the check step; with Nothing() the check step always
// passes and every argument is read in the operation.
struct NoWork {};
std::function<NoWork(CallFrame&)> Nothing() {
  return [](CallFrame&) { return NoWork{}; };
}

}  // namespace

const std::vector<DeviceRow>& MealControlRows() {
  using namespace rows;
  // Built once, on the first call. Each row names the member, the library function, the handle and
  // then the client's parameters in call order; TableOut rows format a returned buffer through the
  // function given, and Count names the count argument those formatters receive.
  static const std::vector<DeviceRow> kRows = {
      MakeRow({.coclass = "MealControl", .member = "ReadConsumeFixPrice"}, TARNVALE_FUNCTION(ReadConsumeFixPrice),
              Handle{}, P{"FixPrice"}),
      MakeRow({.coclass = "MealControl", .member = "SetConsumeFixPrice"}, TARNVALE_FUNCTION(SetConsumeFixPrice),
              Handle{}, P{"FixPrice"}),
      MakeRow({.coclass = "MealControl", .member = "ReadSpanTimeofPrice", .outs = Outs::kEmptiedFirst},
              TARNVALE_FUNCTION(ReadSpanTimeofPrice), Handle{}, TableOut{"spanprice", &TableFormatSpans},
              Count{"countspantime"}),
      MakeRow({.coclass = "MealControl", .member = "ReadClockKeyAuth"}, TARNVALE_FUNCTION(ReadClockKeyAuth), Handle{},
              P{"KeyType"}),
      MakeRow({.coclass = "MealControl", .member = "SetClockKeyAuth"}, TARNVALE_FUNCTION(SetClockKeyAuth), Handle{},
              P{"KeyType"}),
      MakeRow({.coclass = "MealControl", .member = "ReadConsumeTimeSpan", .outs = Outs::kEmptiedFirst},
              TARNVALE_FUNCTION(ReadConsumeTimeSpan), Handle{}, TableOut{"spantime", &TableFormatConsumeSpans}),
      MakeRow({.coclass = "MealControl", .member = "SetConsumeTimeSpan"}, TARNVALE_FUNCTION(SetConsumeTimeSpan),
              Handle{}, P{"Timeindex"}, P{"BeginTime"}, P{"beginsec"}, P{"EndTime"}, P{"endsec"}),
      MakeRow({.coclass = "MealControl", .member = "ReadDayConsumeTimes"}, TARNVALE_FUNCTION(ReadDayConsumeTimes),
              Handle{}, P{"Times"}),
      MakeRow({.coclass = "MealControl", .member = "SetDayConsumeTimes"}, TARNVALE_FUNCTION(SetDayConsumeTimes),
              Handle{}, P{"Times"}),
      MakeRow({.coclass = "MealControl", .member = "ReadperConsumelimit"}, TARNVALE_FUNCTION(ReadperConsumelimit),
              Handle{}, P{"price"}),
      MakeRow({.coclass = "MealControl", .member = "SetPerConsumeLimit"}, TARNVALE_FUNCTION(SetperConsumelimit),
              Handle{}, P{"price"}),
      MakeRow({.coclass = "MealControl", .member = "ReadDayConsumelimit"}, TARNVALE_FUNCTION(ReadDayConsumelimit),
              Handle{}, P{"Daypermit"}),
      MakeRow({.coclass = "MealControl", .member = "SetDayConsumeLimit"}, TARNVALE_FUNCTION(SetDayConsumelimit),
              Handle{}, P{"Daypermit"}),
      MakeRow({.coclass = "MealControl", .member = "GetWorkModelSta"}, TARNVALE_FUNCTION(GetWorkModelSta), Handle{},
              P{"Model"}, P{"sta"}),
      MakeRow({.coclass = "MealControl", .member = "SetWorkmodelsta"}, TARNVALE_FUNCTION(SetWorkModelSta), Handle{},
              P{"Model"}, P{"sta"}),
      MakeRow({.coclass = "MealControl", .member = "GetCurrentWorkModelSta"},
              TARNVALE_FUNCTION(GetCurrentWorkModelSta), Handle{}, P{"Model"}, P{"sta"}),
      MakeRow({.coclass = "MealControl", .member = "GetConsumetimeParam"}, TARNVALE_FUNCTION(GetConsumetimeParam),
              Handle{}, P{"curmodel"}, P{"curallow"}),
      MakeRow({.coclass = "MealControl", .member = "SetConsumetimeParam"}, TARNVALE_FUNCTION(SetConsumetimeParam),
              Handle{}, P{"curmodel"}, P{"curallow"}),
      MakeRow({.coclass = "MealControl", .member = "ReadCardContrParam"}, TARNVALE_FUNCTION(ReadCardContrParam),
              Handle{}, P{"CardType"}, P{"succ"}, P{"suportbmp"}, P{"prit"}, P{"cardsta"}, P{"consumeEncrpy"},
              P{"mallowEncrpy"}, P{"threepEncrpy"}),
      MakeRow({.coclass = "MealControl", .member = "ReadSoundSet"}, TARNVALE_FUNCTION(ReadSoundSet), Handle{},
              P{"Errsound"}, P{"Warmsound"}, P{"KeySound"}),
      MakeRow({.coclass = "MealControl", .member = "SetSoundSet"}, TARNVALE_FUNCTION(SetSoundSet), Handle{},
              P{"Errsound"}, P{"Warmsound"}, P{"KeySound"}),
      MakeRow({.coclass = "MealControl", .member = "ReadRealTimeCardType"}, TARNVALE_FUNCTION(ReadRealTimeCardType),
              Handle{}, P{"Cardcodetype"}),
      MakeRow({.coclass = "MealControl", .member = "SetRealTimeCardType"}, TARNVALE_FUNCTION(SetRealTimeCardType),
              Handle{}, P{"Cardcodetype"}),
      MakeRow({.coclass = "MealControl", .member = "SetCardContrParam"}, TARNVALE_FUNCTION(SetCardContrParam),
              Handle{}, P{"CardType"}, P{"suportbmp"}, P{"prit"}, P{"cardsta"}, P{"consumeEncrpy"},
              P{"mallowEncrpy"}, P{"threepEncrpy"}),
      MakeRow({.coclass = "MealControl", .member = "SetConsumeStrategy"}, TARNVALE_FUNCTION(SetConsumeStrategy),
              Handle{}, P{"Data"}, P{"iResult"}, P{"iCount"}),
      MakeRow({.coclass = "MealControl", .member = "ReadDinnerParam", .outs = Outs::kEmptiedFirst},
              TARNVALE_FUNCTION(ReadDinnerParam), Handle{}, TableOut{"DinnerParams", &TableFormatDinner}),
      MakeRow({.coclass = "MealControl", .member = "ReadReserveMode"}, TARNVALE_FUNCTION(ReadReserveMode), Handle{},
              P{"ReserveMode"}, P{"ValidateDay"}, P{"VAlidateDiner"}, P{"ConsumeMode"}),
      MakeRow({.coclass = "MealControl", .member = "WriteReserveMode"}, TARNVALE_FUNCTION(WriteReserveMode), Handle{},
              P{"ReserveMode"}, P{"ResDay"}, P{"ResDinner"}, P{"DeductMode"}),
      MakeRow({.coclass = "MealControl", .member = "ReadVerifyMode"}, TARNVALE_FUNCTION(ReadVerifyMode), Handle{},
              P{"VerifyMode"}, P{"VerifyDinner"}, P{"DeductMode"}),
      MakeRow({.coclass = "MealControl", .member = "WriteVerifyMode"}, TARNVALE_FUNCTION(WriteVerifyMode), Handle{},
              P{"VerifyMode"}, P{"VerifyDinner"}, P{"DeductMode"}),

      // ---- The canteen rows: every exception gives 8, the connection stays ----
      MakeRow({.coclass = "MealControl", .member = "ReadConsumeStrategy", .variant = B},
              TARNVALE_FUNCTION(ReadConsumeStrategy), Handle{}, P{"BeginCustom"}, P{"StartIndex"}, P{"EndCustom"},
              P{"StrategyCount"}, P{"LastCustom"}, P{"StrategyData"}),
      MakeRow({.coclass = "MealControl", .member = "ReadManagerCardEx", .variant = B, .outs = Outs::kEmptiedFirst},
              TARNVALE_FUNCTION(ReadManagerCardEx), Handle{}, P{"CardListNumber"}, P{"Control"},
              TableOut{"ManagerCard", &TableFormatManagerCard}),
      MakeRow({.coclass = "MealControl", .member = "ReadRecordReturnFormat", .variant = B},
              TARNVALE_FUNCTION(ReadRecordReturnFormat), Handle{}, P{"Len"}, P{"Fmt"}),
      MakeRow({.coclass = "MealControl", .member = "SetRecordReturnFormat", .variant = B},
              TARNVALE_FUNCTION(SetRecordReturnFormat), Handle{}, P{"Len"}, P{"Fmt"}),
      MakeRow({.coclass = "MealControl", .member = "ReadListCardSaveFormat", .variant = B},
              TARNVALE_FUNCTION(ReadListCardSaveFormat), Handle{}, Count{"Len"},
              TableOut{"Fmt", &TableFormatListFormat}),
      MakeRow({.coclass = "MealControl", .member = "ReadRecordSaveFormat", .variant = B},
              TARNVALE_FUNCTION(ReadRecordSaveFormat), Handle{}, P{"Len"}, P{"Fmt"}),
      MakeRow({.coclass = "MealControl", .member = "SetRecordSaveFormat", .variant = B},
              TARNVALE_FUNCTION(SetRecordSaveFormat), Handle{}, P{"Fmt"}, P{"Len"}),
  };
  return kRows;
}

void RegisterMealControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  const BindingContext& ctx = registry.context();
  ClassTable<TMealControl> t;
  using Block = std::vector<uint8_t>;

  // ---- Tables from the client's text, built before any connect ----
  AddMeal<Block>(t, ctx, "SetPriceOfmenu", S, [](CallFrame& f) { return meal::EncodePriceMenu(AnsiText(f, "memuprice")); },
                 [](CallFrame&, Block& b, Library& lib, int32_t& Result) {
                   // The prepared block is unpacked into the library's array of 32-bit prices in
                   // the same 4-byte steps EncodePriceMenu used.
                   std::array<int32_t, meal::kMenuPrices> prices{};
                   for (size_t i = 0; i < prices.size(); ++i) prices[i] = DecodeInt32(b, 4 * i);
                   Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetPriceOfmenu), static_cast<const int32_t*>(prices.data()));
                 });
  AddMeal<NoWork>(t, ctx, "ReadPriceOfmenu", S, Nothing(), [](CallFrame& f, NoWork&, Library& lib, int32_t& Result) {
    // The output is emptied before the call, so a failed read leaves "" rather than the client's
    // old text.
    f.Set("memuprice", Variant::Ansi(""));
    std::array<int32_t, meal::kMenuPrices> prices{};
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadPriceOfmenu), prices.data());
    if (Result != rcOK) return;
    Block menu(meal::kMenuSize, 0);
    // The terminal's prices are packed into a menu block only so that PriceMenuText can format
    // them.
    for (size_t i = 0; i < prices.size(); ++i) EncodeInt32(menu, 4 * i, prices[i]);
    f.Set("memuprice", Variant::Ansi(meal::PriceMenuText(menu)));
  });
  // The whole 12-entry table goes whatever countspantime says: the count
  // travels on its own, so any value is safe to pass (entries past the
  // text are zero).
  AddMeal<Block>(t, ctx, "SetSpanTimeofPrice", S,
                 [](CallFrame& f) { return meal::EncodeSpanPrices(AnsiText(f, "spanprice")); },
                 [](CallFrame& f, Block& b, Library& lib, int32_t& Result) {
                   // countspantime is read again here and passed through unchecked beside the full
                   // table.
                   Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetSpanTimeofPrice), static_cast<const uint8_t*>(b.data()),
                                               IntArg(f, "countspantime"));
                 });
  AddMeal<Block>(t, ctx, "SetEnterPriseClockID", S,
                 [](CallFrame& f) {
                   const Variant& v = f.Arg("AIDArray");
                   // The identifiers are taken as UTF-8 because bytes from U+00A1 up travel as
                   // characters; an empty or null argument encodes an all-zero table.
                   return meal::EncodeEnterpriseIds(v.is_empty() || v.is_null() ? std::string() : v.ToUtf8("AIDArray"));
                 },
                 [](CallFrame&, Block& b, Library& lib, int32_t& Result) {
                   Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetEnterpriseClockId), static_cast<const uint8_t*>(b.data()));
                 });
  AddMeal<Block>(t, ctx, "SetTimePeriod", S,
                 [](CallFrame& f) {
                   const int32_t count = IntArg(f, "iCount");
                   // The range check sits in the check step, so an out-of-range iCount is refused
                   // with BadArgument's code before any connect.
                   if (count < 0 || count > static_cast<int32_t>(meal::kPeriods))
                     throw BadArgument("iCount " + std::to_string(count) + " is outside 0..32");
                   return meal::EncodePeriods(count, AnsiText(f, "Period"));
                 },
                 [](CallFrame& f, Block& b, Library& lib, int32_t& Result) {
                   // iCount is read again here; it already passed the range check in the check
                   // step.
                   Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetTimePeriods), IntArg(f, "iCount"),
                                               static_cast<const uint8_t*>(b.data()));
                 });
  AddMeal<Block>(t, ctx, "SetDinnerParam", S, [](CallFrame& f) { return meal::EncodeDinner(AnsiText(f, "DinnerParams")); },
                 [](CallFrame&, Block& b, Library& lib, int32_t& Result) {
                   Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetDinnerParam), static_cast<const uint8_t*>(b.data()));
                 });

  // ---- Reads whose text is built from the table ----
  // The identifiers' text is UTF-8: a byte >= 161 is the character of that
  // code point, as the client writes it.
  AddMeal<NoWork>(t, ctx, "ReadEnterpriseClockID", S, Nothing(), [](CallFrame& f, NoWork&, Library& lib, int32_t& Result) {
    f.Set("arrayofaid", Variant::Ansi(""));
    Block table(meal::kEnterpriseTableSize, 0);
    // The output is emptied first, so a failed read leaves an empty text.
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadEnterpriseClockId), table.data());
    if (Result == rcOK) f.Set("arrayofaid", Variant::FromUtf8(meal::EnterpriseIdsText(table)));
  });
  // Appends to the text the client passed; iCount is what the terminal says.
  AddMeal<NoWork>(t, ctx, "ReadTimePeriods", S, Nothing(), [](CallFrame& f, NoWork&, Library& lib, int32_t& Result) {
    const std::string before = AnsiText(f, "Period");
    // iCount goes in with the client's value and is overwritten with the terminal's count.
    int32_t count = IntArg(f, "iCount");
    Block table(meal::kPeriodTableSize, 0);
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadTimePeriods), &count, table.data());
    // On failure neither iCount nor Period is changed, so the client's text stays as passed.
    if (Result != rcOK) return;
    f.Set("iCount", Variant::I4(count));
    f.Set("Period", Variant::Ansi(before + meal::PeriodsText(table, count)));
  });

  // ---- Canteen members with their own conversions ----
  struct ListFormat {
    Block bytes;
    int32_t length = 0;
  };
  AddMeal<NoWork>(t, ctx, "SetListCardSaveForamt", B, Nothing(),
                  [](CallFrame& f, NoWork&, Library& lib, int32_t& Result) {
                    // Len is passed, not the count of the text's bytes: the
                    // zeroed buffer pads a Len above them. Only a Len the
                    // buffer cannot back (below 0, above its 1024 bytes) is
                    // refused, so the library never reads past it.
                    Block bytes(CallFrame::kTextBufferSize, 0);
                    HexTextToBytes(AnsiText(f, "Fmt"), bytes);  // not hexadecimal: 8
                    const int32_t length = IntArg(f, "Len");
                    // This check runs in the operation, after the connect, and reports
                    // rcBadArgument through Result instead of throwing. Example: Len 2000 is
                    // refused with no library call, while Len 10 with six hexadecimal bytes sends
                    // ten bytes, the last four zero.
                    if (length < 0 || static_cast<size_t>(length) > bytes.size()) {
                      Result = rcBadArgument;
                      return;
                    }
                    Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetListCardSaveForamt),
                                                static_cast<const uint8_t*>(bytes.data()), length);
                  });
  AddMeal<NoWork>(t, ctx, "SetManagerCardEx", B, Nothing(), [](CallFrame& f, NoWork&, Library& lib, int32_t& Result) {
    // Both texts are cut by WideArg and live until the lambda ends, so the pointers passed stay
    // valid for the whole library call.
    const std::u16string card = WideArg(f, "ManagerCard"), pwd = WideArg(f, "MangerCardPwd");
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetManagerCardEx), IntArg(f, "CardNo"), IntArg(f, "Control"),
                                Wide(card), Wide(pwd));
  });
  AddMeal<NoWork>(t, ctx, "SetCPUCardKeySeed", S, Nothing(), [](CallFrame& f, NoWork&, Library& lib, int32_t& Result) {
    // Both keys are cut to the text buffer in the same way, and their pointers are valid through
    // the call.
    const std::u16string key = WideArg(f, "Key"), random = WideArg(f, "RandomKey");
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(SetCPUCardKeySeed), Wide(key), Wide(random));
  });
  // Codelen must be backed by the code: 0 up to its length in UTF-16 units.
  AddMeal<std::u16string>(t, ctx, "setStaticAuthor", S,
                          [](CallFrame& f) {
                            // Example: an authorcode of 6 UTF-16 units with Codelen 7 is refused
                            // before any connect; Codelen 6 or 0 passes.
                            std::u16string code = WideArg(f, "authorcode");
                            const int32_t length = IntArg(f, "Codelen");
                            if (length < 0 || static_cast<size_t>(length) > code.size())
                              throw BadArgument("Codelen " + std::to_string(length) + " against " +
                                                std::to_string(code.size()) + " characters");
                            // The checked text is carried as the Work, so the operation passes the
                            // same units the length was checked against.
                            return code;
                          },
                          [](CallFrame& f, std::u16string& code, Library& lib, int32_t& Result) {
                            // Codelen is read again from the frame here; the check step already
                            // compared it with the carried text.
                            Result = lib.CallWithHandle(TARNVALE_FUNCTION(setStaticAuthor), IntArg(f, "Setinde"),
                                                        IntArg(f, "Codelen"), Wide(code));
                          });

  // ---- Application identifiers: eight records ----
  AddMeal<NoWork>(t, ctx, "ReadClockAIDData", S, Nothing(), [](CallFrame& f, NoWork&, Library& lib, int32_t& Result) {
    f.Set("AIDData", Variant::Ansi(""));
    // Records start zeroed, so text pointers the library leaves unset read as empty in
    // AIDDataText.
    c_api::TAIDDataRec recs[meal::kAIDRecords] = {};
    Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadClockAIDData), recs);
    if (Result == rcOK) f.Set("AIDData", Variant::FromUtf8(meal::AIDDataText(recs)));
  });
  // Every line is parsed before anything is sent; all eight records go,
  // and the result is the first status that is not 0.
  AddMeal<std::vector<meal::AIDRecord>>(
      t, ctx, "SetClockAIDData", S,
      [](CallFrame& f) {
        const Variant& v = f.Arg("AIDData");
        return meal::ParseAIDData(v.is_empty() || v.is_null() ? std::string() : v.ToUtf8("AIDData"));
      },
      [](CallFrame&, std::vector<meal::AIDRecord>& recs, Library& lib, int32_t& Result) {
        // Each record is sent whatever the previous status was.
        int32_t first = rcOK;
        for (const meal::AIDRecord& r : recs) {
          // Each record's text pointers point into the prepared Work, which lives through every
          // call of the loop.
          c_api::TAIDDataRec rec{};
          for (size_t k = 0; k < 4; ++k) rec.Value[k] = r.values[k];
          rec.Text1 = Wide(r.text1);
          rec.Text2 = Wide(r.text2);
          const int32_t st = lib.CallWithHandle(TARNVALE_FUNCTION(SetClockAIDData), rec);
          if (first == rcOK) first = st;
          // Result holds the first status that is not rcOK, or rcOK when all succeed; later
          // failures do not replace it.
          Result = first;
        }
      });

  // Starts from -1; the connect's status; hport only once connected. An
  // exception leaves -1 (never 8).
  t.Add("GetDeviceHandle", M::Method, [&ctx](TMealControl&, Call& c) {
    // The frame is held by shared pointer so the terminal lambda can write hport and the return
    // value.
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t id = f->Arg("Dev_ID").ToInt32("Dev_ID");
    OnTerminal(ctx, c, id, [f, id](DeviceCycle& cycle) {
      // -1 stays the answer when no connect result is reached, for example when GetDeviceInfo
      // throws.
      int32_t result = -1;
      try {
        const TDeviceInfoRec rec = cycle.data().GetDeviceInfo(id);
        result = cycle.OpenDeviceConnection(rec.conn);
        if (result != rcOK) {
          // A failed connect is closed here, so only a successful one leaves an open connection
          // behind.
          cycle.CloseDeviceConnection();
        } else {
          // The library handle is written only on rcOK, and the connection is left open for it.
          f->Set("hport", Variant::I4(static_cast<int32_t>(cycle.library().Handle())));
        }
      } catch (const std::exception&) {
      }
      // Returned on every path, including after an exception.
      f->Return(Variant::I4(result));
    });
  });

  // Declared, without behaviour: no terminal, no argument written, no Result.
  for (const char* member : {"SetAutherMode", "ReadClockInResult", "SetCardResult"})
    t.Add(member, M::Method, [](TMealControl&, Call&) {});

  // Attaches the shared rows to the hand-written members; each new object gets its own
  // TMealControl.
  registry.Register<TMealControl>("MealControl", std::move(t), &MealControlRows(),
                                  [](const auto&) { return std::make_unique<TMealControl>(); });
}

}  // namespace itarnvale
