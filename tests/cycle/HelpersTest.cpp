// The hex, split and byte-array helpers shared by the device methods.
#include <gtest/gtest.h>

#include <stdexcept>

#include "VariantBuffers.h"
#include "uOString.h"

using namespace itarnvale;

namespace {
using B = std::vector<uint8_t>;
}

// Each byte becomes two uppercase hex digits and a space, for at most count bytes; with no bytes
// given, each counted byte reads as "00 ".
TEST(BytesToHexText, UpperCaseDigitsEachFollowedByASpace) {
  const B bytes = {0x00, 0x0A, 0xFF, 0x5c};
  struct Case {
    std::optional<B> bytes;
    size_t count;
    const char* want;
  } cases[] = {
      {bytes, 4, "00 0A FF 5C "},
      {bytes, 2, "00 0A "},
      {bytes, 9, "00 0A FF 5C "},  // never past the bytes given
      {bytes, 0, ""},
      {std::nullopt, 3, "00 00 00 "},
      {std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    // The optional stays empty for the cases with no bytes, so the helper sees no buffer rather
    // than an empty one.
    std::optional<std::span<const uint8_t>> in;
    if (c.bytes) in = std::span<const uint8_t>(*c.bytes);
    EXPECT_EQ(BytesToHexText(in, c.count), c.want) << c.want;
  }
}

// Pairs are read at offsets 0, 3, 6 and so on, in either case, up to the buffer's room; the want
// column also fixes the zeros written after the parsed bytes, e.g. "7F" in eight bytes returns 1
// and leaves 7F 00 00 00 followed by four untouched 0xEE.
TEST(HexTextToBytes, ReadsPairsEveryThreeCharacters) {
  struct Case {
    const char* text;
    size_t room;
    size_t count;
    B want;  // the whole buffer afterwards (initially 0xEE)
  } cases[] = {
      {"0A FF 10", 6, 3, {0x0A, 0xFF, 0x10, 0x00, 0xEE, 0xEE}},
      {"0a ff 10 ", 3, 3, {0x0A, 0xFF, 0x10}},
      {"7F", 8, 1, {0x7F, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"", 5, 0, {0, 0, 0, 0, 0xEE}},
      {"01 02 03 04 05 06", 2, 2, {0x01, 0x02}},  // never past the buffer
      {"01 02", 0, 0, {}},
      {"01-02-03", 3, 3, {0x01, 0x02, 0x03}},  // the third character is not read
  };
  for (const auto& c : cases) {
    // Filling with 0xEE shows which bytes the helper left alone.
    B buf(c.room, 0xEE);
    EXPECT_EQ(HexTextToBytes(c.text, buf), c.count) << c.text;
    EXPECT_EQ(buf, c.want) << c.text;
  }
  B buf(4);
  // A non-hex pair and a lone trailing digit both throw instead of returning a short count.
  EXPECT_THROW(HexTextToBytes("0A ZZ", buf), std::invalid_argument);
  EXPECT_THROW(HexTextToBytes("0A 1", buf), std::invalid_argument);  // "1 " is not a pair
}

TEST(HexText, RoundTrip) {
  B bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
  // All 256 byte values give 768 characters, each pair with its trailing space.
  std::string text = BytesToHexText(std::span<const uint8_t>(bytes), bytes.size());
  B back(bytes.size());
  ASSERT_EQ(HexTextToBytes(text, back), bytes.size());
  EXPECT_EQ(back, bytes);
}

// Fields break at the separator and at CR, LF or CRLF, empty fields are dropped, single or double
// quotes keep separators inside a field, and a doubled double quote inside quotes yields one
// quote.
TEST(SplitText, SeparatorsLineBreaksAndQuotes) {
  struct Case {
    const char* text;
    char sep;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b,c", ',', {"a", "b", "c"}},
      {"a,,b,", ',', {"a", "b"}},
      {"a\r\nb\nc\rd", ',', {"a", "b", "c", "d"}},
      {"1,2\r\n3,4", ',', {"1", "2", "3", "4"}},
      {"x,\"a,b\",y", ',', {"x", "a,b", "y"}},
      {"'08:00,09:00',1", ',', {"08:00,09:00", "1"}},
      {"\"say \"\"hi\"\"\",z", ',', {"say \"hi\"", "z"}},
      {"a;b c", ';', {"a", "b c"}},
      {"", ',', {}},
      {",,\r\n", ',', {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitText(c.text, c.sep), c.want) << c.text;
}

TEST(VariantBuffers, NeverPastTheRealBuffer) {
  const B src = {1, 2, 3, 4, 5};
  struct ToVariant {
    size_t n;
    B want;
  } to[] = {{5, {1, 2, 3, 4, 5}}, {3, {1, 2, 3}}, {0, {}}, {1000, {1, 2, 3, 4, 5}}};
  for (const auto& c : to) {
    Variant v;
    // At most n bytes are copied, and never more than the source holds, so 1000 gives all five.
    BufferToVariant(src, v, c.n);
    ASSERT_EQ(v.type(), VarType::Bytes);
    EXPECT_EQ(v.bytes(), c.want) << c.n;
  }

  struct ToBuffer {
    Variant v;
    size_t room, n, copied;
    B want;
  } back[] = {
      {Variant::Bytes({9, 8, 7}), 4, 4, 3, {9, 8, 7, 0xEE}},
      {Variant::Bytes({9, 8, 7}), 4, 2, 2, {9, 8, 0xEE, 0xEE}},
      {Variant::Bytes({9, 8, 7, 6, 5, 4}), 2, 100, 2, {9, 8}},
      {Variant::Array({Variant::I4(1), Variant::I4(2)}), 3, 3, 2, {1, 2, 0xEE}},
      {Variant::I4(5), 3, 3, 0, {0xEE, 0xEE, 0xEE}},
      {Variant(), 3, 3, 0, {0xEE, 0xEE, 0xEE}},
  };
  for (const auto& c : back) {
    B buf(c.room, 0xEE);
    // The count copied is the smallest of n, the room and the variant's length; an array of I4
    // copies its element values, while a scalar or empty variant copies nothing.
    EXPECT_EQ(VariantToBuffer(c.v, buf, c.n), c.copied);
    EXPECT_EQ(buf, c.want);
  }

  // The new buffer holds n+1 bytes, with the copied bytes first and zeros after them; a non-byte
  // variant gives a null buffer of size 0.
  NewBuffer nb = VariantToNewBuffer(Variant::Bytes({7, 7, 7}), 5);
  ASSERT_EQ(nb.size, 6u);
  EXPECT_EQ(B(nb.data.get(), nb.data.get() + nb.size), (B{7, 7, 7, 0, 0, 0}));
  nb = VariantToNewBuffer(Variant::Bytes({1, 2, 3, 4, 5, 6, 7, 8}), 2);
  EXPECT_EQ(B(nb.data.get(), nb.data.get() + nb.size), (B{1, 2, 0}));
  nb = VariantToNewBuffer(Variant::FromUtf8("no array"), 4);
  EXPECT_EQ(nb.data, nullptr);
  EXPECT_EQ(nb.size, 0u);
}
