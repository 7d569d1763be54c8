// Text buffers behind LPSTR parameters that the device library writes into.
// Each case lets a "library" write as much as it may (the named size, or the
// client's own text length) into the buffer; under AddressSanitizer a buffer
// that were one byte short fails the test.
#include <gtest/gtest.h>

#include <cstring>

#include "AutomationServer.h"
#include "JsonValue.h"

using namespace itarnvale;
using automation::Member;
using automation::Param;
using automation::ParamDir;
using automation::TypeKind;

namespace {

Member TextMember() {
  Member m;
  m.name = "ReadText";
  m.params = {
      Param{"Data", ParamDir::InOut, {TypeKind::Lpstr, "LPSTR", ""}},
      Param{"DoorState", ParamDir::InOut, {TypeKind::LpstrPtr, "LPSTR*", ""}},
      Param{"Result", ParamDir::RetVal, {TypeKind::Long, "long", ""}},
  };
  return m;
}

CallFrame Frame(const Member& m, Variant data, Variant door = Variant::Null()) {
  return CallFrame(m, {ConvertArgument(data, m.params[0]), ConvertArgument(door, m.params[1])}, {true, true});
}

}  // namespace

TEST(CallFrameTextBuffer, HoldsTheNamedSizeAndNeverLessThanTheClientText) {
  const Member m = TextMember();
  struct Case {
    std::string client;  // UTF-8, as it arrives in JSON
    size_t named;
    size_t want_at_least;
  } cases[] = {
      {"", 1024, 1024},
      {"abc", 1024, 1024},
      {"abc", 16, 16},
      {std::string(3000, 'x'), 1024, 3001},  // longer than the named size
      {std::string(1024, 'y'), 1024, 1025},  // exactly the named size: room for the NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.size());
    CallFrame f = Frame(m, Variant::FromUtf8(c.client));
    char* b = f.TextBuffer("Data", c.named);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b), c.client) << "the buffer starts with the client's text";
    // A library writing the whole buffer it may assume.
    std::memset(b, 'z', c.want_at_least - 1);
    b[c.want_at_least - 1] = '\0';
    EXPECT_EQ(f.TextBuffer("Data", c.named), b) << "one buffer per parameter";
    f.SetFromTextBuffer("Data");
    EXPECT_EQ(f.value(0).ansi(), std::string(c.want_at_least - 1, 'z'));
  }
}

TEST(CallFrameTextBuffer, TextsAreAnsiAndAMissingTerminatorStopsAtTheEnd) {
  const Member m = TextMember();
  CallFrame f = Frame(m, Variant::FromUtf8("门禁"), Variant::FromUtf8("开"));
  char* b = f.TextBuffer("Data", 8);
  EXPECT_STREQ(b, "\xC3\xC5\xBD\xFB");  // the code page's bytes reach the library
  std::memset(b, 'q', 8);                // no terminator left
  f.SetFromTextBuffer("Data");
  EXPECT_EQ(f.value(0).ansi(), "qqqqqqqq");
  EXPECT_TRUE(f.written(0));
  // Back to the client as UTF-8.
  std::strcpy(f.TextBuffer("DoorState"), "\xB9\xD8");  // "关"
  f.SetFromTextBuffer("DoorState");
  EXPECT_EQ(VariantToJson(f.value(1)), Json("关"));
}

TEST(CallFrameTextBuffer, NullIsANullPointerAndStaysNull) {
  const Member m = TextMember();
  CallFrame f = Frame(m, JsonToVariant(Json(nullptr)));
  EXPECT_EQ(f.TextBuffer("Data"), nullptr);
  EXPECT_FALSE(f.written(0));
  EXPECT_EQ(VariantToJson(f.value(0)), Json(nullptr));
  EXPECT_THROW(f.SetFromTextBuffer("Data"), std::logic_error) << "no buffer was handed out";
}
