#include <gtest/gtest.h>

#include "JsonValue.h"
#include "Variant.h"

using namespace itarnvale;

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
  EXPECT_EQ(b.bstr().size(), 4u);  // two BMP characters and a surrogate pair
  EXPECT_EQ(b.ToUtf8(), "门禁😀");
  Variant a = b.ChangeType(VarType::AnsiStr);
  EXPECT_EQ(a.ansi(), "\xC3\xC5\xBD\xFB?");  // GBK, the emoji has no code
  EXPECT_EQ(a.ToUtf8(), "门禁?");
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
  EXPECT_EQ(VariantToJson(Variant::Int(VarType::I8, (int64_t{1} << 53) + 1)), Json("9007199254740993"));
  EXPECT_EQ(VariantToJson(Variant::I4(5)), Json(5));
  EXPECT_EQ(VariantToJson(Variant::Bytes({'M', 'a'})).dump(), R"({"$bytes":"TWE="})");
  EXPECT_EQ(VariantToJson(Variant()).dump(), R"({"$empty":true})");
}

TEST(JsonValues, MalformedFormsAreRejected) {
  for (const char* text : {R"({"$bytes": "***"})", R"({"$bytes": 5})", R"({"$bytes": "QQ==", "x": 1})",
                           R"({"$object": -1})", R"({"$object": "a"})", R"({"$unknown": 1})",
                           R"({"$bytes": "Q"})"}) {
    EXPECT_THROW(JsonToVariant(Json::parse(text)), TypeMismatch) << text;
  }
  EXPECT_EQ(Base64Decode("TWFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(Base64Decode("TQ=="), (std::vector<uint8_t>{'M'}));
}
