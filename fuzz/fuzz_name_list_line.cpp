// Fuzz target: one name-list line, as LineToNameList and the USB-stick
// name-list file carry it (NameListLine.h).
//
// Invariants checked:
//   - a line that is a whole entry has a list kind of 0 to 15 and a card;
//   - an entry's line (NameListLine) parses back to the same line;
//   - an entry written into the library's 356-byte record and read back
//     gives the same line, for texts without a NUL (a field holds its text
//     up to the first NUL, as the terminal reads it).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "NameListEntry.h"
#include "NameListLine.h"

using namespace itarnvale;

namespace {

bool HasNul(const NameListFields& f) {
  for (const std::string* s : {&f.card_no, &f.emp_no, &f.emp_name, &f.custom[0], &f.custom[1], &f.custom[2],
                               &f.custom[3], &f.password})
    if (s->find('\0') != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  NameListFields f;
  const NameListLineError error = ParseNameListLine(line, &f);
  if (error != NameListLineError::kNone) return 0;
  FUZZ_CHECK(f.list_type >= 0 && f.list_type < kNameListKinds);
  FUZZ_CHECK(!f.card_no.empty());
  const std::string written = NameListLine(f);
  FUZZ_CHECK(!written.empty());
  NameListFields back;
  FUZZ_CHECK(ParseNameListLine(written, &back) == NameListLineError::kNone);
  FUZZ_CHECK(NameListLine(back) == written);

  if (!HasNul(f)) {
    std::array<uint8_t, namelist_layout::kSize> entry{};
    EncodeNameListEntry(entry, f);
    FUZZ_CHECK(NameListLine(DecodeNameListEntry(entry)) == written);
  }
  return 0;
}
