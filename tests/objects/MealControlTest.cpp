// MealControl called remotely: the server program in a temporary home,
// a simulated canteen terminal over loopback TCP, and the device library
// with its connects and closes written down. What the terminal keeps after
// each Set is checked by name against values written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DeviceProtocol.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "support/OneTerminalSite.h"

using namespace itarnvale;
using namespace itarnvale::test;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
namespace fn = itarnvale::sdk::fn;

namespace {


// Terminal 5 over TCP with a MealControl.
class MealRemote : public OneTerminalSite {
 protected:
  void SetUp() override {
    StartSite();
    meal = Create("MealControl");
  }
  Json Invoke(const std::string& member, Json args) {
    return OneTerminalSite::Invoke(meal, member, std::move(args));
  }
  int32_t Result(const std::string& member, Json args) { return Invoke(member, std::move(args))["return"].get<int32_t>(); }

  Json meal;
};

}  // namespace

// Each Set with distinct values per argument, the terminal's kept values by
// name, and the Read giving them back.
TEST_F(MealRemote, ReadAfterSetOfTheValues) {
  const struct {
    const char* set;
    Json set_args;
    Json state;
    const char* read;
    Json read_args;
    Json outs;
  } cases[] = {
      {"SetConsumeFixPrice", {5, 1250}, {{"SetConsumeFixPrice.FixPrice", "1250"}}, "ReadConsumeFixPrice", {5, 0},
       {{"FixPrice", 1250}}},
      {"SetClockKeyAuth", {5, 3}, {{"SetClockKeyAuth.KeyType", "3"}}, "ReadClockKeyAuth", {5, 0}, {{"KeyType", 3}}},
      {"SetDayConsumeTimes", {5, 4}, {{"SetDayConsumeTimes.Times", "4"}}, "ReadDayConsumeTimes", {5, 0},
       {{"Times", 4}}},
      {"SetPerConsumeLimit", {5, 2000}, {{"SetperConsumelimit.Price", "2000"}}, "ReadperConsumelimit", {5, 0},
       {{"price", 2000}}},
      {"SetDayConsumeLimit", {5, 9000}, {{"SetDayConsumelimit.DayPermit", "9000"}}, "ReadDayConsumelimit", {5, 0},
       {{"Daypermit", 9000}}},
      {"SetWorkmodelsta", {5, 2, 7}, {{"SetWorkModelSta.Model", "2"}, {"SetWorkModelSta.Sta", "7"}},
       "GetWorkModelSta", {5, 0, 0}, {{"Model", 2}, {"sta", 7}}},
      {"SetConsumetimeParam", {5, 6, 1}, {{"SetConsumetimeParam.CurModel", "6"}, {"SetConsumetimeParam.CurAllow", "1"}},
       "GetConsumetimeParam", {5, 0, 0}, {{"curmodel", 6}, {"curallow", 1}}},
      {"SetSoundSet", {5, 1, 2, 3},
       {{"SetSoundSet.ErrSound", "1"}, {"SetSoundSet.WarmSound", "2"}, {"SetSoundSet.KeySound", "3"}},
       "ReadSoundSet", {5, 0, 0, 0}, {{"Errsound", 1}, {"Warmsound", 2}, {"KeySound", 3}}},
      {"SetRealTimeCardType", {5, 8}, {{"SetRealTimeCardType.CardCodeType", "8"}}, "ReadRealTimeCardType", {5, 0},
       {{"Cardcodetype", 8}}},
      {"WriteReserveMode", {5, 1, 2, 3, 4},
       {{"WriteReserveMode.ReserveMode", "1"}, {"WriteReserveMode.ValidateDay", "2"},
        {"WriteReserveMode.ValidateDinner", "3"}, {"WriteReserveMode.ConsumeMode", "4"}},
       "ReadReserveMode", {5, 0, 0, 0, 0}, {{"ReserveMode", 1}, {"ValidateDay", 2}, {"VAlidateDiner", 3}, {"ConsumeMode", 4}}},
      {"WriteVerifyMode", {5, 5, 6, 7},
       {{"WriteVerifyMode.VerifyMode", "5"}, {"WriteVerifyMode.VerifyDinner", "6"}, {"WriteVerifyMode.DeductMode", "7"}},
       "ReadVerifyMode", {5, 0, 0, 0}, {{"VerifyMode", 5}, {"VerifyDinner", 6}, {"DeductMode", 7}}},
      {"SetCardContrParam", {5, 1, 2, 3, 4, 5, 6, 7},
       {{"SetCardContrParam.SuportBmp#1", "2"}, {"SetCardContrParam.ThreepEncrpy#1", "7"}}, "ReadCardContrParam",
       {5, 1, 0, 0, 0, 0, 0, 0, 0},
       {{"succ", 1}, {"suportbmp", 2}, {"prit", 3}, {"cardsta", 4}, {"consumeEncrpy", 5}, {"mallowEncrpy", 6},
        {"threepEncrpy", 7}}},
      {"SetRecordSaveFormat", {5, "XYZ", 3},
       {{"SetRecordSaveFormat.Fmt", "\"XYZ\""}, {"SetRecordSaveFormat.Len", "3"}}, "ReadRecordSaveFormat",
       {5, 0, "old"}, {{"Len", 3}, {"Fmt", "XYZ"}}},
      {"SetListCardSaveForamt", {5, "0a FF 10", 3}, {{"SetListCardSaveForamt.Len", "3"}}, "ReadListCardSaveFormat",
       {5, 0, "old"}, {{"Len", 3}, {"Fmt", "0A FF 10 "}}},
      {"SetManagerCardEx", {5, 2, 9, "12AB00FF", "pw"},
       {{"SetManagerCardEx.Control#2", "9"}, {"SetManagerCardEx.CanteenCard#2", "\"12AB00FF\""},
        {"SetManagerCardEx.CanteenCardPwd#2", "\"pw\""}},
       "ReadManagerCardEx", {5, 2, 0, "old"}, {{"Control", 9}, {"ManagerCard", "12AB00FF"}}},
      {"SetRecordReturnFormat", {5, 6, "ABCDEF"},
       {{"SetRecordReturnFormat.Len", "6"}, {"SetRecordReturnFormat.Fmt", "\"ABCDEF\""}}, "ReadRecordReturnFormat",
       {5, 0, "old"}, {{"Len", 6}, {"Fmt", "ABCDEF"}}},
  };
  for (const auto& c : cases) {
    Json r = Invoke(c.set, c.set_args);
    EXPECT_EQ(r["return"], 0) << c.set;
    ExpectState(c.state, c.set);
    r = Invoke(c.read, c.read_args);
    EXPECT_EQ(r["return"], 0) << c.read;
    for (const auto& [name, w] : c.outs.items()) EXPECT_EQ(r["out"][name], w) << c.read << ", " << name;
  }
  // The current work model is the one set.
  Json r = Invoke("GetCurrentWorkModelSta", {5, 0, 0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["Model"], 2);
  EXPECT_EQ(r["out"]["sta"], 7);
  // The write-only setters, inspected on the terminal.
  EXPECT_EQ(Result("SetCPUCardKeySeed", {5, "K1", "R2"}), 0);
  EXPECT_EQ(Result("setStaticAuthor", {5, 3, 2, "ab"}), 0);
  ExpectState({{"SetCPUCardKeySeed.Key", "\"K1\""},
               {"SetCPUCardKeySeed.RandomKey", "\"R2\""},
               {"setStaticAuthor.CodeLen#3", "2"},
               {"setStaticAuthor.AuthorCode#3", "\"ab\""}},
              "write-only setters");
}

// The tables written from texts: the terminal's bytes written out by hand,
// and the text each Read makes of them.
TEST_F(MealRemote, TablesFromTextsAndBack) {
  const struct {
    const char* set;
    Json set_args;
    const char* name;  // the terminal's table, in hexadecimal
    std::string bytes;
    const char* read;
    Json read_args;
    Json outs;
  } cases[] = {
      // Ten prices at most, lenient items.
      {"SetPriceOfmenu", {5, "100, 250,x,7,1,2,3,4,5,6,99"}, "SetPriceOfmenu.Prices",
       "64000000" "fa000000" "00000000" "07000000" "01000000" "02000000" "03000000" "04000000" "05000000"
       "06000000", "ReadPriceOfmenu",
       {5, "old"}, {{"memuprice", "100,250,0,7,1,2,3,4,5,6"}}},
      // 0730-0900, A 1, price 5.50 exactly, C 2; 1.15 is 115, not 114.
      {"SetSpanTimeofPrice", {5, "0730,0900,x,1,y,5.50,2\r\n1100,1330,x,3,y,1.15,4", 2},
       "SetSpanTimeofPrice.SpanTable",
       "01000000" "26020000" "02000000" "071e0900" "03000000" "73000000" "04000000" "0b000d1e" +
           std::string(10 * 32, '0'),
       "ReadSpanTimeofPrice", {5, "old", 0},
       {{"spanprice", "0730,0900,1,550\r\n1100,1330,3,115\r\n" + [] {
           std::string rest;
           for (int i = 0; i < 10; ++i) rest += "0000,0000,0,0\r\n";
           return rest;
         }()},
        {"countspantime", 2}}},
      // Consumption spans: one index at a time, read as the whole table.
      {"SetConsumeTimeSpan", {5, 2, 700, 30, 900, 15}, "SetConsumeTimeSpan.EndSec#2", "15", "ReadConsumeTimeSpan",
       {5, "old"}, {{"spantime", "0,0,0,0\r\n0,0,0,0\r\n700,30,900,15\r\n0,0,0,0\r\n"}}},
      // Periods: set order flag,P,Q,R; read order P,Q,R,flag, appended to
      // the text passed in; reading stops at P = 0.
      {"SetTimePeriod", {5, 3, "0800,1130,1,5,10,20\r\n1200,1300,0,6,0,0\r\n1700,1800,1,0,1,1"},
       "SetTimePeriods.Periods",
       "08000000" "00000000" "0b000000" "1e000000" "01" "05000000" "00000000" "0a000000" "14000000" "00000000"
       "0c000000" "00000000" "0d000000" "00000000" "00" "06000000" "00000000" "00000000" "00000000" "00000000"
       "11000000" "00000000" "12000000" "00000000" "01" "00000000" "00000000" "01000000" "01000000" "00000000" +
           std::string(29 * 74, '0'),
       "ReadTimePeriods", {5, 0, "before\r\n"},
       {{"iCount", 3}, {"Period", "before\r\n0800,1130,5,10,20,1\r\n1200,1300,6,0,0,0\r\n"}}},
      // Meal parameters: 4-byte texts with no terminator, amounts in
      // hundredths shown as 0.00 with a trailing comma.
      {"SetDinnerParam", {5, "1,Brkf,AM,350\r\n2,Lnch,,1200\r\n3,D,PM,5\r\n4,,,0"}, "SetDinnerParam.DinnerTable",
       "01000000" "42726b66" "414d0000" "5e010000" "02000000" "4c6e6368" "00000000" "b0040000"
       "03000000" "44000000" "504d0000" "05000000" "04000000" "00000000" "00000000" "00000000",
       "ReadDinnerParam", {5, "old"},
       {{"DinnerParams", "0,Brkf,AM,3.50,\r\n1,Lnch,,12.00,\r\n2,D,PM,0.05,\r\n3,,,0.00,\r\n"}}},
      // Enterprise ids: n counts hexadecimal digits; U+00C8 is the byte C8.
      {"SetEnterPriseClockID", {5, "16,A000000003000000\r\n4,\u00c81F\r\n0,"}, "SetEnterpriseClockId.Table",
       "10000000" "a000000003000000" "04000000" "c81f000000000000" "00000000" "0000000000000000"
       "00000000" "0000000000000000",
       "ReadEnterpriseClockID", {5, "old"},
       {{"arrayofaid", "16,A000000003000000\r\n4,\u00c81F0000\r\n0,\r\n0,\r\n"}}},
  };
  for (const auto& c : cases) {
    Json r = Invoke(c.set, c.set_args);
    EXPECT_EQ(r["return"], 0) << c.set;
    ExpectState({{c.name, c.bytes}}, c.set);
    r = Invoke(c.read, c.read_args);
    EXPECT_EQ(r["return"], 0) << c.read;
    for (const auto& [name, w] : c.outs.items()) EXPECT_EQ(r["out"][name], w) << c.read << ", " << name;
  }
}

// Every hour and every minute a span can begin or end at reads back as the
// four digits it was written with (minutes 48 to 57 included, whose bytes
// are the codes of the digit characters).
TEST_F(MealRemote, SpanTimesReadBackAsTheNumbersWritten) {
  auto two = [](int v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); };
  std::vector<std::string> times;  // hhmm
  for (int m = 0; m < 60; ++m) times.push_back("12" + two(m));
  for (int h = 0; h < 24; ++h) times.push_back(two(h) + "48");
  for (size_t from = 0; from < times.size(); from += 12) {
    std::string text, want;
    for (size_t i = from; i < from + 12; ++i) {
      const std::string& begin = times[i];
      const std::string& end = times[times.size() - 1 - i];
      text += begin + "," + end + ",x,1,y,2.00,3\r\n";
      want += begin + "," + end + ",1,200\r\n";
    }
    ASSERT_EQ(Result("SetSpanTimeofPrice", {5, text, 12}), 0) << text;
    Json r = Invoke("ReadSpanTimeofPrice", {5, "", 0});
    ASSERT_EQ(r["return"], 0);
    EXPECT_EQ(r["out"]["spanprice"], want);
  }
}

// Counts and lengths that point past the text are passed as they are (the
// table or buffer is zero after the text); only a length the buffer cannot
// back is refused.
TEST_F(MealRemote, CountsBeyondTheTextArePassed) {
  // Two spans counted, one line given; a negative count reaches the terminal
  // too.
  for (int count : {2, 12, 13, -1, 0}) {
    EXPECT_EQ(Result("SetSpanTimeofPrice", {5, "0730,0900,x,1,y,5.50,2", count}), 0) << count;
    ExpectState({{"SetSpanTimeofPrice.CountSpanTime", std::to_string(count)},
                 {"SetSpanTimeofPrice.SpanTable", "01000000" "26020000" "02000000" "071e0900" + std::string(11 * 32, '0')}},
                "count " + std::to_string(count));
  }
  // A negative identifier count is stored with no identifier byte; a read
  // shows the first n bytes of an entry (at most 8), the zero bytes after
  // those the Set wrote included.
  ASSERT_EQ(Result("SetEnterPriseClockID", {5, "-2,A0\r\n3,C81F\r\n10,0102030405060708"}), 0);
  ExpectState({{"SetEnterpriseClockId.Table", "feffffff" "0000000000000000" "03000000" "c800000000000000"
                                              "0a000000" "0102030405000000" "00000000" "0000000000000000"}},
              "identifier counts");
  Json r = Invoke("ReadEnterpriseClockID", {5, "old"});
  ASSERT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["arrayofaid"], "-2,\r\n3,\u00c80000\r\n10,0102030405000000\r\n0,\r\n");
  // Written back as read, the terminal keeps the same bytes.
  ASSERT_EQ(Result("SetEnterPriseClockID", {5, r["out"]["arrayofaid"]}), 0);
  ExpectState({{"SetEnterpriseClockId.Table", "feffffff" "0000000000000000" "03000000" "c800000000000000"
                                              "0a000000" "0102030405000000" "00000000" "0000000000000000"}},
              "identifiers written back");
  // A list-card format length above the text's bytes sends zeros after them.
  ASSERT_EQ(Result("SetListCardSaveForamt", {5, "0A FF", 4}), 0);
  ExpectState({{"SetListCardSaveForamt.Len", "4"}}, "list-card format");
  r = Invoke("ReadListCardSaveFormat", {5, 0, "old"});
  EXPECT_EQ(r["out"]["Len"], 4);
  EXPECT_EQ(r["out"]["Fmt"], "0A FF 00 00 ");
  ASSERT_EQ(Result("SetListCardSaveForamt", {5, "", 0}), 0);
  EXPECT_EQ(Invoke("ReadListCardSaveFormat", {5, 0, "old"})["out"]["Fmt"], "");
}

// Texts that do not parse: a strict item that is no number gives 8, a
// count the text does not back 12; nothing reaches the terminal.
TEST_F(MealRemote, RefusedTextsSendNothing) {
  const struct {
    const char* member;
    Json args;
    int32_t result;
    uint16_t code;
  } cases[] = {
      {"SetSpanTimeofPrice", {5, "0730,0900,x,1,y,5.5.0,2", 1}, 8, fn::kSetSpanTimeofPrice},
      {"SetSpanTimeofPrice", {5, "0730,0900,x,A,y,5.50,2", 1}, 8, fn::kSetSpanTimeofPrice},
      {"SetTimePeriod", {5, 2, "0800,1130,1,5,10,20"}, 8, fn::kSetTimePeriods},
      {"SetTimePeriod", {5, 1, "08x0,1130,1,5,10,20"}, 8, fn::kSetTimePeriods},
      {"SetTimePeriod", {5, 33, "0800,1130,1,5,10,20"}, 12, fn::kSetTimePeriods},
      {"SetDinnerParam", {5, "1,a,b,1\r\n2,a,b,2\r\n3,a,b,3"}, 8, fn::kSetDinnerParam},
      {"SetDinnerParam", {5, "1,a,b,1\r\n2,a,b,2\r\n3,a,b,3\r\n4,a,b,$4"}, 8, fn::kSetDinnerParam},
      {"SetEnterPriseClockID", {5, "4,A0G1"}, 8, fn::kSetEnterpriseClockId},
      {"SetEnterPriseClockID", {5, "x,A0"}, 8, fn::kSetEnterpriseClockId},
      {"setStaticAuthor", {5, 1, 5, "abcd"}, 12, fn::kSetStaticAuthor},
      {"setStaticAuthor", {5, 1, -1, "abcd"}, 12, fn::kSetStaticAuthor},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Result(c.member, c.args), c.result) << c.member << " " << c.args.dump();
    EXPECT_EQ(sim->Received(0, c.code), 0u) << c.member << " " << c.args.dump();
  }
}

// A status the terminal answers comes back as Result, for every member that
// reaches it; the read outs that the member empties stay empty.
TEST_F(MealRemote, TheTerminalsStatusIsTheResult) {
  const struct {
    const char* member;
    Json args;
    uint16_t code;
  } cases[] = {
      {"ReadConsumeFixPrice", {5, 0}, fn::kReadConsumeFixPrice},
      {"SetConsumeFixPrice", {5, 1}, fn::kSetConsumeFixPrice},
      {"ReadPriceOfmenu", {5, "x"}, fn::kReadPriceOfmenu},
      {"SetPriceOfmenu", {5, "1,2"}, fn::kSetPriceOfmenu},
      {"ReadSpanTimeofPrice", {5, "x", 0}, fn::kReadSpanTimeofPrice},
      {"SetSpanTimeofPrice", {5, "", 0}, fn::kSetSpanTimeofPrice},
      {"ReadEnterpriseClockID", {5, "x"}, fn::kReadEnterpriseClockId},
      {"SetEnterPriseClockID", {5, ""}, fn::kSetEnterpriseClockId},
      {"ReadClockKeyAuth", {5, 0}, fn::kReadClockKeyAuth},
      {"SetClockKeyAuth", {5, 0}, fn::kSetClockKeyAuth},
      {"ReadConsumeTimeSpan", {5, "x"}, fn::kReadConsumeTimeSpan},
      {"SetConsumeTimeSpan", {5, 1, 2, 3, 4, 5}, fn::kSetConsumeTimeSpan},
      {"ReadDayConsumeTimes", {5, 0}, fn::kReadDayConsumeTimes},
      {"SetDayConsumeTimes", {5, 0}, fn::kSetDayConsumeTimes},
      {"ReadperConsumelimit", {5, 0}, fn::kReadperConsumelimit},
      {"SetPerConsumeLimit", {5, 0}, fn::kSetperConsumelimit},
      {"ReadDayConsumelimit", {5, 0}, fn::kReadDayConsumelimit},
      {"SetDayConsumeLimit", {5, 0}, fn::kSetDayConsumelimit},
      {"GetWorkModelSta", {5, 0, 0}, fn::kGetWorkModelSta},
      {"SetWorkmodelsta", {5, 0, 0}, fn::kSetWorkModelSta},
      {"GetCurrentWorkModelSta", {5, 0, 0}, fn::kGetCurrentWorkModelSta},
      {"GetConsumetimeParam", {5, 0, 0}, fn::kGetConsumetimeParam},
      {"SetConsumetimeParam", {5, 0, 0}, fn::kSetConsumetimeParam},
      {"ReadCardContrParam", {5, 1, 0, 0, 0, 0, 0, 0, 0}, fn::kReadCardContrParam},
      {"ReadSoundSet", {5, 0, 0, 0}, fn::kReadSoundSet},
      {"SetSoundSet", {5, 0, 0, 0}, fn::kSetSoundSet},
      {"ReadRealTimeCardType", {5, 0}, fn::kReadRealTimeCardType},
      {"SetRealTimeCardType", {5, 0}, fn::kSetRealTimeCardType},
      {"SetCardContrParam", {5, 1, 2, 3, 4, 5, 6, 7}, fn::kSetCardContrParam},
      {"SetTimePeriod", {5, 0, ""}, fn::kSetTimePeriods},
      {"ReadTimePeriods", {5, 0, ""}, fn::kReadTimePeriods},
      {"SetConsumeStrategy", {5, "s", 0, 0}, fn::kSetConsumeStrategy},
      {"ReadConsumeStrategy", {5, 1, 2, 3, 0, 0, "x"}, fn::kReadConsumeStrategy},
      {"ReadManagerCardEx", {5, 1, 0, "x"}, fn::kReadManagerCardEx},
      {"SetManagerCardEx", {5, 1, 0, "12AB", "pw"}, fn::kSetManagerCardEx},
      {"ReadRecordReturnFormat", {5, 0, "x"}, fn::kReadRecordReturnFormat},
      {"SetRecordReturnFormat", {5, 1, "A"}, fn::kSetRecordReturnFormat},
      {"ReadListCardSaveFormat", {5, 0, "x"}, fn::kReadListCardSaveFormat},
      {"SetListCardSaveForamt", {5, "0A FF", 2}, fn::kSetListCardSaveForamt},
      {"ReadRecordSaveFormat", {5, 0, "x"}, fn::kReadRecordSaveFormat},
      {"SetRecordSaveFormat", {5, "A", 1}, fn::kSetRecordSaveFormat},
      {"ReadDinnerParam", {5, "x"}, fn::kReadDinnerParam},
      {"SetDinnerParam", {5, "1,a,b,1\r\n2,a,b,2\r\n3,a,b,3\r\n4,a,b,4"}, fn::kSetDinnerParam},
      {"ReadReserveMode", {5, 0, 0, 0, 0}, fn::kReadReserveMode},
      {"WriteReserveMode", {5, 0, 0, 0, 0}, fn::kWriteReserveMode},
      {"ReadVerifyMode", {5, 0, 0, 0}, fn::kReadVerifyMode},
      {"WriteVerifyMode", {5, 0, 0, 0}, fn::kWriteVerifyMode},
      {"SetCPUCardKeySeed", {5, "k", "r"}, fn::kSetCPUCardKeySeed},
      {"setStaticAuthor", {5, 1, 2, "ab"}, fn::kSetStaticAuthor},
      {"ReadClockAIDData", {5, "x"}, fn::kReadClockAIDData},
      {"SetClockAIDData", {5, "0,1,2,3,a,b"}, fn::kSetClockAIDData},
  };
  for (const auto& c : cases) {
    sim->FailFunction(0, c.code, 0, 1, 41);
    Json r = Invoke(c.member, c.args);
    EXPECT_EQ(r["return"], 41) << c.member;
    if (std::string(c.member).rfind("Read", 0) != 0) continue;
    for (const char* text : {"memuprice", "spanprice", "arrayofaid", "spantime", "ManagerCard", "DinnerParams", "AIDData"})
      if (r["out"].contains(text)) {
        EXPECT_EQ(r["out"][text], "") << c.member << ": " << text << " emptied";
      }
  }
}

// The eight identifier records: the client's lines kept by the terminal
// (its records by name, written out by hand) and read back as eight lines;
// a text of fewer lines sends the missing records as (i, 0, 0, 0, "", "").
TEST_F(MealRemote, IdentifierRecordsBothWays) {
  std::string eight;
  for (int i = 0; i < 8; ++i)
    eight += std::to_string(7 - i) + "," + std::to_string(10 * i + 1) + "," + std::to_string(10 * i + 2) + "," +
             std::to_string(10 * i + 3) + ",T" + std::to_string(i) + ",U" + std::to_string(i) + "\r\n";
  Json r = Invoke("SetClockAIDData", {5, eight});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(sim->Received(0, fn::kSetClockAIDData), 8u);
  // Line i went to record 7 - i.
  ExpectState({{"SetClockAIDData.Value1#7", "1"}, {"SetClockAIDData.Text1#7", "\"T0\""},
               {"SetClockAIDData.Value3#0", "73"}, {"SetClockAIDData.Text2#0", "\"U7\""},
               {"SetClockAIDData.Value2#4", "32"}},
              "eight lines");
  r = Invoke("ReadClockAIDData", {5, "old"});
  EXPECT_EQ(r["return"], 0);
  std::string want;
  for (int rec = 0; rec < 8; ++rec) {
    const int line = 7 - rec;
    want += std::to_string(10 * line + 1) + "," + std::to_string(10 * line + 2) + "," + std::to_string(10 * line + 3) +
            ",T" + std::to_string(line) + ",U" + std::to_string(line) + "\r\n";
  }
  EXPECT_EQ(r["out"]["AIDData"], want);

  // Three lines: quoted items, a text outside the code page, empty texts;
  // records 3 to 7 are sent as (i, 0, 0, 0, "", "").
  r = Invoke("SetClockAIDData", {5, "0,11,12,13,A000000003,\u4e2d\u6587\r\n1,21,22,23,\"B 1\",\"x,y\"\r\n2,-1,0,7,,"});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(sim->Received(0, fn::kSetClockAIDData), 16u);
  ExpectState({{"SetClockAIDData.Text1#0", "\"A000000003\""},
               {"SetClockAIDData.Text2#0", "\"\\u4e2d\\u6587\""},
               {"SetClockAIDData.Text1#1", "\"B 1\""},
               {"SetClockAIDData.Text2#1", "\"x,y\""},
               {"SetClockAIDData.Value1#2", "-1"},
               {"SetClockAIDData.Text1#2", "\"\""},
               {"SetClockAIDData.Value1#5", "0"},
               {"SetClockAIDData.Text1#7", "\"\""}},
              "three lines");
  r = Invoke("ReadClockAIDData", {5, "old"});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["AIDData"],
            "11,12,13,A000000003,\u4e2d\u6587\r\n21,22,23,B 1,x,y\r\n-1,0,7,,\r\n" + [] {
              std::string rest;
              for (int i = 3; i < 8; ++i) rest += "0,0,0,,\r\n";
              return rest;
            }());
}

// The canteen's manager cards are their own: NewSetManagerCard's card of
// the same number is untouched, and a card number the terminal cannot take
// is its 12.
TEST_F(MealRemote, CanteenManagerCardsAreKeptApart) {
  ASSERT_EQ(Result("SetManagerCardEx", {5, 4, 3, "0A0B", "secret"}), 0);
  ExpectState({{"SetManagerCardEx.Control#4", "3"},
               {"SetManagerCardEx.CanteenCard#4", "\"0A0B\""},
               {"SetManagerCardEx.CanteenCardPwd#4", "\"secret\""},
               {"NewSetManagerCard.Control#4", "0"},
               {"NewSetManagerCard.ManagerCard#4", "\"\""}},
              "card 4");
  Json r = Invoke("ReadManagerCardEx", {5, 4, 0, "old"});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["Control"], 3);
  EXPECT_EQ(r["out"]["ManagerCard"], "0A0B0000") << "the first four bytes of the block";
  r = Invoke("ReadManagerCardEx", {5, 1, 5, "old"});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["Control"], 0);
  EXPECT_EQ(r["out"]["ManagerCard"], "00000000") << "a card never set";
  for (const Json& args : {Json{5, 5, 1, "12", "p"}, Json{5, 1, 1, "123", "p"}, Json{5, 1, 1, "12G4", "p"},
                           Json{5, 1, 1, "123456789A", "p"}})
    EXPECT_EQ(Result("SetManagerCardEx", args), 12) << args.dump();
  r = Invoke("ReadManagerCardEx", {5, 0, 5, "old"});
  EXPECT_EQ(r["return"], 12);
  EXPECT_EQ(r["out"]["ManagerCard"], "") << "emptied before the call";
  EXPECT_EQ(r["out"]["Control"], 5);
}

// The consumption strategies: the terminal keeps one text of lines in
// custom order (written out by hand) and answers it a page of at most 16
// lines at a time.
TEST_F(MealRemote, ConsumeStrategiesPageByPage) {
  std::string sent;
  for (int c = 20; c >= 1; --c) sent += std::to_string(10 * c) + ",rule " + std::to_string(c) + "\r\n";
  Json r = Invoke("SetConsumeStrategy", {5, sent, 0, 0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["iResult"], 20);
  EXPECT_EQ(r["out"]["iCount"], 20);
  ExpectState({{"SetConsumeStrategy.Data",
                "\"10,rule 1\\x0d\\x0a20,rule 2\\x0d\\x0a30,rule 3\\x0d\\x0a40,rule 4\\x0d\\x0a50,rule 5\\x0d\\x0a"
                "60,rule 6\\x0d\\x0a70,rule 7\\x0d\\x0a80,rule 8\\x0d\\x0a90,rule 9\\x0d\\x0a100,rule 10\\x0d\\x0a"
                "110,rule 11\\x0d\\x0a120,rule 12\\x0d\\x0a130,rule 13\\x0d\\x0a140,rule 14\\x0d\\x0a"
                "150,rule 15\\x0d\\x0a160,rule 16\\x0d\\x0a170,rule 17\\x0d\\x0a180,rule 18\\x0d\\x0a"
                "190,rule 19\\x0d\\x0a200,rule 20\\x0d\\x0a\""}},
              "twenty strategies");
  // One replaced, one added.
  r = Invoke("SetConsumeStrategy", {5, "30,cheaper\n205,late", 0, 0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["iResult"], 2);
  EXPECT_EQ(r["out"]["iCount"], 21);

  const struct {
    int begin, start, end;
    int count, last;
    std::string text;
  } pages[] = {
      {0, 0, 65535, 16, 160,
       "10,rule 1\r\n20,rule 2\r\n30,cheaper\r\n40,rule 4\r\n50,rule 5\r\n60,rule 6\r\n70,rule 7\r\n"
       "80,rule 8\r\n90,rule 9\r\n100,rule 10\r\n110,rule 11\r\n120,rule 12\r\n130,rule 13\r\n"
       "140,rule 14\r\n150,rule 15\r\n160,rule 16\r\n"},
      {0, 16, 65535, 5, 205, "170,rule 17\r\n180,rule 18\r\n190,rule 19\r\n200,rule 20\r\n205,late\r\n"},
      {0, 21, 65535, 0, -1, ""},
      {25, 0, 45, 2, 40, "30,cheaper\r\n40,rule 4\r\n"},
      {25, 1, 45, 1, 40, "40,rule 4\r\n"},
      {161, 0, 200, 4, 200, "170,rule 17\r\n180,rule 18\r\n190,rule 19\r\n200,rule 20\r\n"},
  };
  for (const auto& p : pages) {
    r = Invoke("ReadConsumeStrategy", {5, p.begin, p.start, p.end, 99, 99, "old"});
    EXPECT_EQ(r["return"], 0) << p.begin << " " << p.start;
    EXPECT_EQ(r["out"]["StrategyCount"], p.count) << p.begin << " " << p.start;
    EXPECT_EQ(r["out"]["LastCustom"], p.last) << p.begin << " " << p.start;
    EXPECT_EQ(r["out"]["StrategyData"], p.text) << p.begin << " " << p.start;
  }
  // Refused by the terminal: its 12, the outs as sent, nothing kept.
  for (const char* text : {"x,1", "70000,1", "15"}) {
    r = Invoke("SetConsumeStrategy", {5, text, 7, 8});
    EXPECT_EQ(r["return"], 12) << text;
    EXPECT_EQ(r["out"]["iResult"], 7) << text;
    EXPECT_EQ(r["out"]["iCount"], 8) << text;
  }
  r = Invoke("ReadConsumeStrategy", {5, 50, 0, 40, 99, 99, "old"});
  EXPECT_EQ(r["return"], 12);
  EXPECT_EQ(r["out"]["StrategyCount"], 99);
  r = Invoke("SetConsumeStrategy", {5, "", 0, 0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["iResult"], 0);
  EXPECT_EQ(r["out"]["iCount"], 21) << "still all of them";
}

// Identifier texts that do not parse give 8 before any connect; a record the
// terminal refuses gives its status, and every record is still sent.
TEST_F(MealRemote, IdentifierRecordsRefused) {
  const size_t mark = LibraryCalls().size();
  for (const char* text : {"0,1,x,3,a,b", "0,1,2,3,a,b\r\n1,2,3,99999999999,c,d", "0,1,2,,a,b"})
    EXPECT_EQ(Result("SetClockAIDData", {5, text}), 8) << text;
  EXPECT_EQ(sim->Received(0, fn::kSetClockAIDData), 0u);
  const std::vector<std::string> calls = LibraryCalls();
  EXPECT_EQ(calls.size(), mark) << "no connect for a text that does not parse";

  // Record number 9: the terminal's 12 for line 0, the other seven kept.
  EXPECT_EQ(Result("SetClockAIDData", {5, "9,1,2,3,a,b\r\n1,4,5,6,c,d"}), 12);
  EXPECT_EQ(sim->Received(0, fn::kSetClockAIDData), 8u);
  ExpectState({{"SetClockAIDData.Value1#1", "4"}, {"SetClockAIDData.Text2#1", "\"d\""}}, "after a refused record");
  // A failure in the middle: the first status that is not 0 is the result,
  // the records after it still go.
  sim->FailFunction(0, fn::kSetClockAIDData, 2, 1, 41);
  EXPECT_EQ(Result("SetClockAIDData", {5, "0,1,1,1,a,a\r\n1,2,2,2,b,b\r\n2,3,3,3,c,c\r\n3,4,4,4,d,d"}), 41);
  EXPECT_EQ(sim->Received(0, fn::kSetClockAIDData), 16u);
  ExpectState({{"SetClockAIDData.Value1#1", "2"}, {"SetClockAIDData.Value1#2", "0"}, {"SetClockAIDData.Value1#3", "4"}},
              "after a failure in the middle");
}

// A terminal that does not answer: its status is the result, the texts the
// read empties are empty and the numbers come back as sent.
TEST_F(MealRemote, ATerminalThatDoesNotAnswer) {
  ASSERT_EQ(Result("ReadConsumeFixPrice", {5, 0}), 0);
  sim->Vanish(0);
  Json r = Invoke("ReadSpanTimeofPrice", {5, "old", 9});
  EXPECT_NE(r["return"], 0);
  EXPECT_NE(r["return"], 8);
  EXPECT_EQ(r["out"]["spanprice"], "");
  EXPECT_EQ(r["out"]["countspantime"], 9);
  r = Invoke("GetDeviceHandle", {5, 77});
  EXPECT_NE(r["return"], 0);
  EXPECT_NE(r["return"], -1);
  EXPECT_EQ(r["out"]["hport"], 77) << "hport is left alone";
  sim->ComeBack(0);
  r = Invoke("GetDeviceHandle", {5, 77});
  EXPECT_EQ(r["return"], 0);
  EXPECT_NE(r["out"]["hport"], 77);
  EXPECT_NE(r["out"]["hport"], 0);
}

// The canteen rows: an exception in a conversion after the connect gives 8
// and closes nothing; a library status passes through.
TEST_F(MealRemote, AnExceptionInACanteenConversionLeavesTheConnectionOpen) {
  ASSERT_EQ(Result("ReadConsumeFixPrice", {5, 0}), 0);
  size_t mark = LibraryCalls().size();
  EXPECT_EQ(Result("SetListCardSaveForamt", {5, "0A ZZ", 2}), 8);
  EXPECT_EQ(CycleSince(mark).closes, 0);
  EXPECT_EQ(sim->Received(0, fn::kSetListCardSaveForamt), 0u);
  // Len above the 1024 bytes of the buffer: 12.
  EXPECT_EQ(Result("SetListCardSaveForamt", {5, "0A FF", 1025}), 12);
  EXPECT_EQ(Result("SetListCardSaveForamt", {5, "0A FF", -1}), 12);
  EXPECT_EQ(CycleSince(mark).closes, 0);
  EXPECT_EQ(sim->Accepted(0), 1u) << "one connection throughout";
}

// An exception after the terminal answered a canteen read (the keep-open
// variant), where the member converts what it read: 8, no close, the outs
// as they were (the text emptied before the call stays empty), and the next
// call goes over the same connection. A standard read closes in the same
// place.
TEST_F(MealRemote, AnExceptionInACanteenReadLeavesTheConnectionOpen) {
  ASSERT_EQ(Result("SetManagerCardEx", {5, 1, 2, "12AB", "p"}), 0);
  ASSERT_EQ(Invoke("SetConsumeStrategy", {5, "1,a", 0, 0})["return"], 0);
  const auto throw_file = server->home() / "library-throw.txt";
  const struct {
    const char* member;
    Json args;
    uint16_t code;
    Json outs;  // after the exception
    int closes;
    size_t connections;  // accepted by the terminal after the next call
  } cases[] = {
      {"ReadManagerCardEx", {5, 1, 7, "old"}, fn::kReadManagerCardEx, {{"Control", 7}, {"ManagerCard", ""}}, 0, 1},
      {"ReadConsumeStrategy", {5, 0, 0, 100, 7, 7, "old"}, fn::kReadConsumeStrategy,
       {{"StrategyCount", 7}, {"LastCustom", 7}, {"StrategyData", "old"}}, 0, 1},
      {"ReadConsumeFixPrice", {5, 7}, fn::kReadConsumeFixPrice, {{"FixPrice", 7}}, 1, 2},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Result("GetCurrentWorkModelSta", {5, 0, 0}), 0) << "connected";
    std::ofstream(throw_file) << c.member << "\n";
    const size_t mark = LibraryCalls().size();
    const size_t asked = sim->Received(0, c.code);
    Json r = Invoke(c.member, c.args);
    EXPECT_EQ(r["return"], 8) << c.member;
    EXPECT_EQ(sim->Received(0, c.code), asked + 1) << c.member << ": the terminal was asked";
    EXPECT_EQ(CycleSince(mark).closes, c.closes) << c.member;
    for (const auto& [name, w] : c.outs.items()) EXPECT_EQ(r["out"][name], w) << c.member << ", " << name;
    std::filesystem::remove(throw_file);
    r = Invoke(c.member, c.args);
    EXPECT_EQ(r["return"], 0) << c.member;
    EXPECT_EQ(sim->Accepted(0), c.connections) << c.member;
  }
  EXPECT_EQ(Invoke("ReadManagerCardEx", {5, 1, 0, ""})["out"]["ManagerCard"], "12AB0000");
}

// The members without behaviour leave every argument as it was and write
// no Result.
TEST_F(MealRemote, TheDoNothingMembers) {
  const struct {
    const char* member;
    Json args;
    Json outs;  // the in/out arguments, as sent
  } cases[] = {
      {"SetAutherMode", {5, 3}, Json::object()},
      {"ReadClockInResult", {5, 4, "kept"}, {{"Count", 4}, {"ResultString", "kept"}}},
      {"SetCardResult", {5, 2, "text"}, Json::object()},
  };
  for (const auto& c : cases) {
    Json r = Invoke(c.member, c.args);
    EXPECT_EQ(r["return"], nullptr) << c.member;
    EXPECT_EQ(r["out"], c.outs) << c.member;
  }
  EXPECT_TRUE(LibraryCalls().empty()) << "nothing reached the library";
}
