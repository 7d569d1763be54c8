/*
 * Tests the value layer beneath the endpoint: Variant conversion to declared parameter types,
 * texts across UTF-8, UTF-16 and GBK, and the JSON forms of each Variant kind. They also test
 * ParseJson's bounds on depth, keys per object, elements per array and total values. ParseJson is
 * compared with Json::parse: within the bounds the two build the same document, and past a bound
 * it throws JsonLimitError naming the bound and can hand back the part read so far.
 */
#include <gtest/gtest.h>

#include "support/JsonShapes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "JsonValue.h"
#include "Variant.h"

using namespace itarnvale;

// Doubles round half to even: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. Text is trimmed and read at
// full 64-bit precision, so 2^53 + 1 survives. true becomes -1 as I4, and any nonzero I4 becomes
// true. Empty becomes 0 or "".
TEST(Variant, ConversionsToDeclaredTypes) {
  struct Case {
    Variant in;
    VarType target;
    Variant want;
  } cases[] = {
      {Variant::I4(5), VarType::UI1, Variant::UInt(VarType::UI1, 5)},
      {Variant::I4(-1), VarType::I2, Variant::Int(VarType::I2, -1)},
      {Variant::R8(2.5), VarType::I4, Variant::I4(2)},   // halves round to even
      {Variant::R8(3.5), VarType::I4, Variant::I4(4)},
      {Variant::R8(-2.5), VarType::I4, Variant::I4(-2)},
      {Variant::FromUtf8(" 42 "), VarType::I4, Variant::I4(42)},
      {Variant::FromUtf8("9007199254740993"), VarType::I8, Variant::Int(VarType::I8, 9007199254740993LL)},
      {Variant::FromUtf8("18446744073709551615"), VarType::UI8, Variant::UInt(VarType::UI8, UINT64_MAX)},
      {Variant::FromUtf8("-9223372036854775808"), VarType::I8, Variant::Int(VarType::I8, INT64_MIN)},
      {Variant::FromUtf8("3.25"), VarType::R8, Variant::R8(3.25)},
      {Variant::Bool(true), VarType::I4, Variant::I4(-1)},
      {Variant::I4(7), VarType::Bool, Variant::Bool(true)},
      {Variant::FromUtf8("False"), VarType::Bool, Variant::Bool(false)},
      {Variant(), VarType::I4, Variant::I4(0)},
      {Variant(), VarType::BStr, Variant::FromUtf8("")},
      {Variant::I4(-12), VarType::BStr, Variant::FromUtf8("-12")},
      {Variant::R8(3.5), VarType::BStr, Variant::FromUtf8("3.5")},
      {Variant::Array({Variant::I4(1), Variant::I4(255)}), VarType::Bytes, Variant::Bytes({1, 255})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.ChangeType(c.target), c.want) << VarTypeName(c.in.type()) << " -> " << VarTypeName(c.target);
  }
}

// Each case is out of range or not convertible: 256 in a UI1, -1 in an unsigned, 2^32 in an I4,
// 1e300 in an I8, 300 in a byte. Null, unlike Empty, does not become 0. The name passed to
// ChangeType appears quoted in the message.
TEST(Variant, MismatchNamesTheParameter) {
  struct Case {
    Variant in;
    VarType target;
  } cases[] = {
      {Variant::FromUtf8("abc"), VarType::I4},
      {Variant::I4(256), VarType::UI1},
      {Variant::I4(-1), VarType::UI4},
      {Variant::FromUtf8("4294967296"), VarType::I4},
      {Variant::Null(), VarType::I4},
      {Variant::Bytes({1}), VarType::BStr},
      {Variant::R8(1e300), VarType::I8},
      {Variant::Array({Variant::I4(300)}), VarType::Bytes},
      {Variant::FromUtf8("maybe"), VarType::Bool},
  };
  for (const auto& c : cases) {
    try {
      c.in.ChangeType(c.target, "Dev_ID");
      ADD_FAILURE() << VarTypeName(c.in.type()) << " -> " << VarTypeName(c.target) << " converted";
    } catch (const TypeMismatch& e) {
      EXPECT_NE(std::string(e.what()).find("'Dev_ID'"), std::string::npos) << e.what();
    }
  }
}

TEST(Variant, TextsAcrossEncodings) {
  Variant b = Variant::FromUtf8("门禁😀");
  // bstr holds UTF-16, where 门 and 禁 take one unit each and 😀 takes two.
  EXPECT_EQ(b.bstr().size(), 4u);  // two BMP characters and a surrogate pair
  EXPECT_EQ(b.ToUtf8(), "门禁😀");
  Variant a = b.ChangeType(VarType::AnsiStr);
  EXPECT_EQ(a.ansi(), "\xC3\xC5\xBD\xFB?");  // GBK, the emoji has no code
  EXPECT_EQ(a.ToUtf8(), "门禁?");
  // An invalid UTF-8 byte 0xFF becomes U+FFFD, bytes EF BF BD, after passing through UTF-16.
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
}

TEST(JsonValues, RoundTripOfEveryForm) {
  RecordValue rec{"TConnParam", {{"Dev_ID", Variant::I4(5)}, {"IPAddress", Variant::FromUtf8("127.0.0.1")}}};
  std::vector<Variant> values = {
      Variant(),
      Variant::Null(),
      Variant::I4(-7),
      Variant::Int(VarType::I8, (int64_t{1} << 53) + 1),
      Variant::Int(VarType::I8, INT64_MIN),
      Variant::UInt(VarType::UI8, UINT64_MAX),
      Variant::R8(0.125),
      Variant::Bool(true),
      Variant::FromUtf8("张三 O'Neil"),
      Variant::Bytes({}),
      Variant::Bytes({0, 1, 2, 0xFE, 0xFF}),
      Variant::Array({Variant::I4(1), Variant::FromUtf8("x")}),
      Variant::Record(rec),
      Variant::Object(ObjectRef{12}),
  };
  // Each value goes through dump and parse, so its JSON form must survive as text and not only as
  // an in-memory Json.
  for (const Variant& v : values) {
    Json j = VariantToJson(v);
    Variant back = JsonToVariant(Json::parse(j.dump()));
    // Numbers come back as the narrowest form; compare through the original type.
    if (v.type() == VarType::Record) {
      // The record's type is the declared parameter's; JSON carries the fields.
      EXPECT_EQ(back.record().fields, v.record().fields) << j.dump();
    } else if (v.type() == VarType::Array || v.type() == VarType::Bytes ||
        v.type() == VarType::Object || v.type() == VarType::Empty || v.type() == VarType::Null ||
        v.type() == VarType::BStr || v.type() == VarType::Bool || v.type() == VarType::R8)
      EXPECT_EQ(back, v) << j.dump();
    else
      EXPECT_EQ(back.ChangeType(v.type()), v) << j.dump();
  }
  // An I8 of 2^53 + 1 is written as a JSON string of its digits, while a small I4 stays a number.
  EXPECT_EQ(VariantToJson(Variant::Int(VarType::I8, (int64_t{1} << 53) + 1)), Json("9007199254740993"));
  EXPECT_EQ(VariantToJson(Variant::I4(5)), Json(5));
  // Bytes are written as {"$bytes": base64}; "TWE=" is 'M','a'. Empty is written as {"$empty":
  // true}, which keeps it apart from Null.
  EXPECT_EQ(VariantToJson(Variant::Bytes({'M', 'a'})).dump(), R"({"$bytes":"TWE="})");
  EXPECT_EQ(VariantToJson(Variant()).dump(), R"({"$empty":true})");
}

TEST(JsonValues, MalformedFormsAreRejected) {
  for (const char* text : {R"({"$bytes": "***"})", R"({"$bytes": 5})", R"({"$bytes": "QQ==", "x": 1})",
                           R"({"$object": -1})", R"({"$object": "a"})", R"({"$unknown": 1})",
                           R"({"$bytes": "Q"})"}) {
    // Refused inputs: characters outside base64, a non-string, a key beside "$bytes", a negative
    // or non-numeric handle, an unknown "$" key, and base64 of one character.
    EXPECT_THROW(JsonToVariant(Json::parse(text)), TypeMismatch) << text;
  }
  // "TWFu" needs no padding and gives three bytes; "TQ==" gives one.
  EXPECT_EQ(Base64Decode("TWFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(Base64Decode("TQ=="), (std::vector<uint8_t>{'M'}));
}

namespace {

using itarnvale::test::ArrayOfZeros;
using itarnvale::test::Nested;
using itarnvale::test::ObjectOfKeys;

// How deep a document goes, counted without recursion.
size_t DepthOf(const Json& j) {
  // Walks with an explicit stack of (node, depth) pairs, so a deep document cannot overflow the
  // test's own stack. A scalar adds no level: 1 has depth 0 and [1] has depth 1.
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> todo{{&j, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const Json& e : *v) todo.push_back({&e, d + 1});
  }
  return deepest;
}

}  // namespace

// Each bound holds exactly: the largest document within it is read, one
// level, key, element or value more is refused, and the message names the
// bound.
TEST(ParseJson, BoundsAreExact) {
  // An empty array or object at level 65 counts as a level even though it holds nothing. Repeated
  // keys count toward the key bound. The member value of an object counts toward the total, as the
  // last case shows.
  struct Case {
    const char* what;
    std::string text;
    const char* refusal;  // nullptr: read
  } cases[] = {
      {"arrays 64 deep", Nested(64, "[", "1", "]"), nullptr},
      {"arrays 65 deep", Nested(65, "[", "1", "]"), "64 levels"},
      {"objects 64 deep", Nested(64, "{\"a\":", "null", "}"), nullptr},
      {"objects 65 deep", Nested(65, "{\"a\":", "null", "}"), "64 levels"},
      {"an empty array at level 65", Nested(64, "[", "[]", "]"), "64 levels"},
      {"an empty object at level 65", Nested(64, "[", "{}", "]"), "64 levels"},
      {"mixed, 65 deep", "{\"id\":1,\"params\":" + Nested(32, "[{\"x\":", "[]", "}]") + "}", "64 levels"},
      {"14500 deep", Nested(14500, "[", "", "]"), "64 levels"},
      {"1024 keys", ObjectOfKeys(1024), nullptr},
      {"1025 keys", ObjectOfKeys(1025), "1024 keys"},
      {"1025 keys, deeper down", "[[" + ObjectOfKeys(1025) + "]]", "1024 keys"},
      {"one key 1025 times", Nested(1, "{", [] {
         std::string s;
         for (int i = 0; i < 1025; ++i) s += i ? ",\"a\":1" : "\"a\":1";
         return s;
       }(), "}"), "1024 keys"},
      {"262144 elements", ArrayOfZeros(262144), nullptr},
      {"262145 elements", ArrayOfZeros(262145), "262144 elements"},
      {"262145 elements inside an object", "{\"a\":" + ArrayOfZeros(262145) + "}", "262144 elements"},
      // Four arrays inside a fifth: 1 + 4 + 1048571 values.
      {"1048576 values", "[" + ArrayOfZeros(262143) + "," + ArrayOfZeros(262143) + "," + ArrayOfZeros(262143) + "," +
           ArrayOfZeros(262142) + "]", nullptr},
      {"1048577 values", "[" + ArrayOfZeros(262143) + "," + ArrayOfZeros(262143) + "," + ArrayOfZeros(262143) + "," +
           ArrayOfZeros(262143) + "]", "1048576 values"},
      {"1048577 values, the last a member",
       "[" + ArrayOfZeros(262143) + "," + ArrayOfZeros(262143) + "," + ArrayOfZeros(262143) + "," +
           ArrayOfZeros(262141) + ",{\"a\":0}]", "1048576 values"},
  };
  for (const auto& c : cases) {
    // A document that is read must equal what Json::parse builds from the same text.
    if (c.refusal == nullptr) {
      Json j;
      EXPECT_NO_THROW(j = ParseJson(c.text)) << c.what;
      EXPECT_EQ(j, Json::parse(c.text)) << c.what;
      continue;
    }
    try {
      ParseJson(c.text);
      ADD_FAILURE() << c.what << ": read";
    } catch (const JsonLimitError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// Within the bounds the document is the one Json::parse makes, member order
// and repeated keys included; malformed text fails as it does there.
TEST(ParseJson, ReadsWhatJsonParseReads) {
  // 40 members use only the 20 keys k0 to k19, each twice, followed by "last" with k3 nested
  // again.
  std::string many_repeats = "{";
  for (int i = 0; i < 40; ++i) many_repeats += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  many_repeats += "\"last\":{\"k3\":[1,{\"k3\":2}]}}";
  const std::string texts[] = {
      "null", "true", "-5", "18446744073709551615", "2.5e-3", R"("门禁😀\u00e9")", "[]", "{}",
      R"({"z":1,"a":2,"m":[3,{"b":null,"a":false}]})",
      R"({"a":1,"b":2,"a":3})",  // a repeated key: first place, last value
      R"({"a":[1,2],"a":{"x":1}})",
      many_repeats,  // repeated keys past the first few members
      ObjectOfKeys(300),
      R"([{"jsonrpc":"2.0","id":1,"method":"echo"},{"id":"x","params":[[[]]]}])",
  };
  for (const std::string& t : texts) {
    Json mine = ParseJson(t);
    Json theirs = Json::parse(t);
    EXPECT_EQ(mine, theirs) << t;
    EXPECT_EQ(mine.dump(), theirs.dump()) << t;  // the same member order
  }
  // Empty text, an unclosed object, a trailing comma, a missing colon, two values, a bad literal,
  // an invalid byte in a string, an exponent past double range and trailing text all fail as
  // Json::exception.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "nul", "\"\xff\"", "1e999", "[1]x"}) {
    EXPECT_THROW(ParseJson(bad), Json::exception) << bad;
  }
}

// After a refusal the part read before it is at hand, shallow enough to walk.
TEST(ParseJson, ThePartReadBeforeARefusal) {
  struct Case {
    const char* what;
    std::string text;
    // "id after the deep part" gives null because the refusal comes before "id" is read. "The deep
    // part inside the id" gives null because the id is never read in full.
    Json id;  // what "id" holds in the part read; null: none or not read in full
  } cases[] = {
      {"id before the deep part", R"({"jsonrpc":"2.0","id":7,"params":)" + Nested(14500, "[", "", "]") + "}", 7},
      {"id after the deep part", R"({"params":)" + Nested(100, "[", "", "]") + R"(,"id":7})", nullptr},
      {"the deep part inside the id", R"({"id":)" + Nested(100, "[", "", "]") + "}", nullptr},
      {"id before a wide object", R"({"id":"w","params":)" + ObjectOfKeys(2000) + "}", "w"},
  };
  for (const auto& c : cases) {
    Json partial;
    // JsonLimits{} uses the default bounds, the ones the cases above check. The third argument
    // receives the part read before the refusal, which must be an object no deeper than 64.
    EXPECT_THROW(ParseJson(c.text, JsonLimits{}, &partial), JsonLimitError) << c.what;
    ASSERT_TRUE(partial.is_object()) << c.what;
    EXPECT_LE(DepthOf(partial), 64u) << c.what;
    Json id = partial.contains("id") && !partial["id"].is_structured() ? partial["id"] : Json(nullptr);
    EXPECT_EQ(id, c.id) << c.what;
  }
}
