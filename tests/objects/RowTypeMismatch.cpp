// Built only by the test row_type_mismatch_does_not_compile, which expects
// the compiler to refuse it: ReadDeviceTime writes a double, and a source
// that converts an int cannot take it.
#include "MemberRows.h"

namespace {
itarnvale::Variant IntText(const int32_t& v) { return itarnvale::Variant::I4(v); }
}  // namespace

int main() {
  using namespace itarnvale::rows;
  auto row = itarnvale::MakeRow({.coclass = "DevControl", .member = "ReadDeviceDateTime"},
                                TARNVALE_FUNCTION(ReadDeviceTime), Handle{}, Out<int32_t>{"vDateTime", &IntText});
  return row.args.size() == 2 ? 0 : 1;
}
