// Fuzz target: the meal terminals' tables as clients write them
// (TarnvaleMealControl.h, namespace meal).
//
// Input: byte 0 picks the conversion, byte 1 is the client's count (signed),
// the rest is the text.
//
// Invariants checked:
//   - a text is either refused with TableTextError or becomes a table of
//     the table's size;
//   - a price reads back from its "0.00" text as the same hundredths;
//   - the price menu and the enterprise identifiers write back from their
//     read text to the same table;
//   - reading never fails on a table the write made.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CommaText.h"
#include "FuzzCheck.h"
#include "TarnvaleMealControl.h"

using namespace itarnvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int conversion = data[0] % 7;
  const int32_t count = static_cast<int8_t>(data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<uint8_t> table, again;

  switch (conversion) {
    case 0: {  // a price
      int32_t v = 0;
      if (!FuzzTry<TableTextError>([&] { return meal::PriceInHundredths(text); }, &v)) return 0;
      const std::string shown = meal::HundredthsText(v);
      int32_t back = 0;
      FUZZ_CHECK(FuzzTry<TableTextError>([&] { return meal::PriceInHundredths(shown); }, &back));
      FUZZ_CHECK(back == v);
      break;
    }
    case 1: {  // the price menu
      table = meal::EncodePriceMenu(text);
      FUZZ_CHECK(table.size() == meal::kMenuSize);
      again = meal::EncodePriceMenu(meal::PriceMenuText(table));
      FUZZ_CHECK(again == table);
      break;
    }
    case 2: {  // prices by time span: the read text has another form
      if (!FuzzTry<TableTextError>([&] { return meal::EncodeSpanPrices(text); }, &table)) return 0;
      FUZZ_CHECK(table.size() == meal::kSpanTableSize);
      (void)meal::SpanPricesText(table);
      break;
    }
    case 3: {  // the enterprise identifiers
      if (!FuzzTry<TableTextError>([&] { return meal::EncodeEnterpriseIds(text); }, &table)) return 0;
      FUZZ_CHECK(table.size() == meal::kEnterpriseTableSize);
      const std::string read = meal::EnterpriseIdsText(table);
      FUZZ_CHECK(FuzzTry<TableTextError>([&] { return meal::EncodeEnterpriseIds(read); }, &again));
      FUZZ_CHECK(again == table);
      break;
    }
    case 4: {  // meal periods: the read text has another order
      if (!FuzzTry<TableTextError>([&] { return meal::EncodePeriods(count, text); }, &table)) return 0;
      FUZZ_CHECK(table.size() == meal::kPeriodTableSize);
      (void)meal::PeriodsText(table, count);
      break;
    }
    case 5: {  // meal parameters: the read text numbers the entries
      if (!FuzzTry<TableTextError>([&] { return meal::EncodeDinner(text); }, &table)) return 0;
      FUZZ_CHECK(table.size() == meal::kDinnerTableSize);
      (void)meal::DinnerText(table);
      break;
    }
    default: {  // application identifiers
      std::vector<meal::AIDRecord> recs;
      if (!FuzzTry<TableTextError>([&] { return meal::ParseAIDData(text); }, &recs)) return 0;
      FUZZ_CHECK(recs.size() == meal::kAIDRecords);
      for (const meal::AIDRecord& r : recs)
        FUZZ_CHECK(r.text1.size() < meal::kAIDTextUnits && r.text2.size() < meal::kAIDTextUnits);
      break;
    }
  }
  return 0;
}
