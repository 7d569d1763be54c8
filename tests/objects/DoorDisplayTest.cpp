// DoorControl and DisplayControl called remotely: the server program started
// by process id in a temporary home, driving a simulated terminal over
// loopback through the bundled libtarnvale.so, seen through the counting
// library (CountingLibrary.cpp) that writes down every connect and close.
//
// What the terminal received is read from the simulator (the in-values of
// the last request per function, decoded by the function table); every
// expected value below is written out by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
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

// Drives DoorControl and DisplayControl members through the fixture's Invoke against simulated
// terminal 5, and checks three views of each call: the returned status, the out-values, and the
// last request the simulator recorded under each function code. Every test is table driven: a
// const array of cases is walked in order, Dev_ID 5 is put in front of each case's arguments, and
// ExpectReceived and ExpectOuts compare against hand-written values. Fault tests arm the simulator
// (FailCalls, DropReplies, RefuseConnects, Answer) before a call and clear it afterwards. Connect
// and close counts come from CycleSince over the library-call log, measured from a mark taken just
// before the call. Cls picks which of the two objects created in SetUp receives a call.
enum class Cls { kDoor, kDisplay };

// Terminal 5 over TCP with a DoorControl and a DisplayControl.
class DoorDisplay : public OneTerminalSite {
 protected:
  // Runs before each test body: the site is started, and then one object of each class is created
  // and kept in door and display, which Invoke(Cls, ...) chooses between.
  void SetUp() override {
    StartSite();
    door = Create("DoorControl");
    display = Create("DisplayControl");
  }
  using OneTerminalSite::Invoke;
  // Maps the Cls to the handle created in SetUp and forwards to the base overload: kDoor gives
  // door, and any other value gives display. The arguments are moved on, not copied again.
  Json Invoke(Cls c, const std::string& member, Json args) {
    return Invoke(c == Cls::kDoor ? door : display, member, std::move(args));
  }

  // Set once in SetUp and read by every Invoke(Cls, ...) call, so all rows of a test talk to the
  // same two objects and the same terminal state.
  Json door, display;
};

}  // namespace

// ---------------------------------------------------------------------------
// Every Set/Read pair: the Set's arguments reach the terminal in the
// library's order, and the Read gives them back into the right outs.
// Arguments differ within each pair, so two swapped on both sides show in
// what the terminal received.

struct PairCase {
  // The object that receives both the Set and the Read of the pair.
  Cls cls;
  const char* set;
  Json set_args;  // after Dev_ID
  // Function code under which the simulator's last request is looked up to compare against
  // received.
  uint16_t set_code;
  Json received;  // the Set's in-values as the terminal decoded them
  const char* read;
  Json read_args;  // after Dev_ID
  Json outs;       // the Read's outs
  // A single expected return that is checked for both the Set and the Read; every row below
  // expects 0.
  int32_t status;  // of both
};

// Cases run in array order against one terminal, so each Read sees the state its own Set just
// left. The door-state rows also rely on the DoorOpenTime of 7 that the first row stores.
TEST_F(DoorDisplay, EverySetReadPairRoundTrips) {
  const PairCase cases[] = {
      // ---- DoorControl ----
      {Cls::kDoor, "SetDeviceDoorParam", {7, 31}, fn::kNewSetDoorParam, {7, 31},
       "ReadDeviceDoorParam", {0, 0}, {{"DoorOpenTime", 7}, {"DoorTimeOut", 31}}, 0},
      {Cls::kDoor, "SetDoorTimeParam", {3, 45}, fn::kNewSetDoorTimeParam, {3, 45},
       "ReadDoorTimeParam", {3, 0}, {{"TimeSecond", 45}}, 0},
      {Cls::kDoor, "SetWeekProperty", {"1,0,5\r\n0,1,6\r\n1,1,7"}, fn::kNewSetWeekProperty,
       {H("010005000000" "000106000000" "010107000000")},
       "ReadWeekProperty", {""}, {{"Weeks", "1,0,5\r\n0,1,6\r\n1,1,7\r\n0,0,0\r\n0,0,0\r\n0,0,0\r\n0,0,0\r\n"}}, 0},
      {Cls::kDoor, "SetDayProperty", {"08-30,17-45,1,0,99\r\n01-02,03-04,0,1,5"}, fn::kNewSetDayProperty,
       {2, H("08000000" "1e000000" "11000000" "2d000000" "01" "00" "63000000"
             "01000000" "02000000" "03000000" "04000000" "00" "01" "05000000")},
       "ReadDayProperty", {""}, {{"Days", "08-30,17-45,1,0,99,\r\n01-02,03-04,0,1,5,\r\n"}}, 0},
      {Cls::kDoor, "SetTimeGroup", {"5,,7,,,,,,\r\n,1,,2,,3,,4"}, fn::kNewSetTimeGroup,
       {2, H("0105000000" "0000000000" "0107000000" + Z(25) +
             "0000000000" "0101000000" "0000000000" "0102000000" "0000000000" "0103000000" "0000000000" "0104000000")},
       "ReadTimeGroup", {""}, {{"TimeGroups", "5,,7,,,,,,\r\n,1,,2,,3,,4,\r\n"}}, 0},
      // The library takes CorrectRound before CorrectType.
      {Cls::kDoor, "SetAutoCorrectTime", {1, 2, 30}, fn::kNewSetAutoCorrectTime, {2, 1, 30},
       "ReadAutoCorrectTime", {0, 0, 0}, {{"CorrectType", 1}, {"CorrectRound", 2}, {"CorrectSecond", 30}}, 0},
      {Cls::kDoor, "SetRecordWarning", {250}, fn::kNewSetRecordWarning, {250},
       "ReadRecordWarning", {0}, {{"RecordWarning", 250}}, 0},
      {Cls::kDoor, "SetDoorPassword", {2, 1, "8642"}, fn::kNewSetDoorPassword, {2, 1, "8642"},
       "ReadDoorPassword", {2, 0, ""}, {{"Enabled", 1}, {"PWD", "8642"}}, 0},
      {Cls::kDoor, "SetDoorControlParam", {2, 11, 12, 13, 14}, fn::kNewSetDoorControlParam, {2, 11, 12, 13, 14},
       "ReadDoorControlParam", {2, 0, 0, 0, 0},
       {{"EnableEnter", 11}, {"EnterMode", 12}, {"EnableOutput", 13}, {"OutputMode", 14}}, 0},
      // The count sent is the text's two lines, not DoorCount 5; a written
      // line x,y,z is stored y, z, x.
      {Cls::kDoor, "SetDoorLinkageParam", {3, 9, 5, "1,2,3\r\n4,5,6"}, fn::kNewSetDoorLinkageParam,
       {3, 9, 2, H("02000000" "03000000" "01000000" "05000000" "06000000" "04000000")},
       "ReadDoorLinkageParam", {3, 0, 0, ""},
       {{"EventIndex", 9}, {"DoorCount", 2}, {"LinkageParams", "2,3,1,\r\n5,6,4,\r\n"}}, 0},
      {Cls::kDoor, "SetDoorReaderEnterType", {2, 1}, fn::kNewSetDoorReaderEnterType, {2, 1},
       "ReadDoorReaderEnterType", {2, 0}, {{"EnterType", 1}}, 0},
      {Cls::kDoor, "SetCardCountOfOpenDoor", {3}, fn::kNewSetCardCountOfOpenDoor, {3},
       "ReadCardCountOfOpenDoor", {0}, {{"CardCount", 3}}, 0},
      {Cls::kDoor, "SetCardArrayOfOpenDoor", {4, 1, "111,222"}, fn::kNewSetCardArrayOfOpenDoor,
       {4, 1, H("313131" + Z(13) + "323232")},
       "ReadCardArrayOfOpenDoor", {4, 0, ""}, {{"Flag", 1}, {"Cards", "111,222,,,,,,,,,"}}, 0},
      {Cls::kDoor, "SetCardFormatDirectory", {5}, fn::kNewSetCardFormatDirectory, {5},
       "ReadCardFormatDirectory", {0}, {{"DirectorySection", 5}}, 0},
      {Cls::kDoor, "SetBlackLightDisplayType", {2}, fn::kNewSetBlackLightDisplayType, {2},
       "ReadBlackLightDisplayType", {0}, {{"DisplayType", 2}}, 0},
      {Cls::kDoor, "SetDoorOpenType", {3}, fn::kNewSetDoorOpenKind, {3},
       "ReadDoorOpenType", {0}, {{"OpenType", 3}}, 0},
      {Cls::kDoor, "SetTimePeriods", {2, "08:30,17:45,1,10,20,30,40\r\n09:05,12:00,0,1,2,3,4"}, fn::kNewSetTimePeriods,
       {2, H("08000000" "1e000000" "11000000" "2d000000" "01" "0a000000" "14000000" "1e000000" "28000000" "00000000"
             "09000000" "05000000" "0c000000" "00000000" "00" "01000000" "02000000" "03000000" "04000000")},
       "ReadTimePeriods", {0, ""},
       {{"Count", 2}, {"TimePeriods", "08:30,17:45,1,10,20,30,40,\r\n09:05,12:00,0,1,2,3,4,\r\n"}}, 0},
      {Cls::kDoor, "SetStateTimePeriodsFor943", {1, "0,23,5,17,45,100,7,0000101"}, fn::kNewSetStateTimeParamFor943,
       {1, H("17000000" "05000000" "11000000" "2d000000" "00" "64000000" "07000000" + Z(8) + "05000000")},
       "ReadStateTimePeriodsFor943", {0, ""}, {{"Count", 1}, {"TimePeriods", "17:05,11:2D,100,07,0000101,\r\n"}}, 0},
      {Cls::kDoor, "SetPassTimePeriodsFor943", {1, "3,Morning,\"Gate A\",101,110"}, fn::kNewSetPassTimeParamFor943,
       {1, H("03000000" "4d6f726e696e67" + Z(5) + "476174652041" + Z(6) + "06000000" "05000000")},
       "ReadPassTimePeriodsFor943", {0, ""}, {{"Count", 1}, {"TimePeriods", "3,Morning,Gate A,101,0000110,\r\n"}}, 0},
      {Cls::kDoor, "SetHolidayPeriodsFor943", {1, "1,NewYear,\"First day\",20240101"}, fn::kNewSetHolidayParamFor943,
       {1, H("01000000" "4e6577596561" "72" + Z(5) + "4669727374206461" "79" + Z(7) + "e5d63401")},
       "ReadHolidayPeriodsFor943", {0, ""}, {{"Count", 1}, {"TimePeriods", "01,NewYear,First day,20240101,\r\n"}}, 0},
      // Doors 2 and 4 opened (they close after DoorOpenTime, 7 s above),
      // then every door held open: bits 0 to 3 of the state.
      {Cls::kDoor, "SetDeviceDoorOpen", {"0101"}, fn::kNewSetDoorOpen, {"0101"},
       "ReadDeviceDoorState", {"before"}, {{"DoorState", "0101"}}, 0},
      {Cls::kDoor, "RealControlDoor", {2}, fn::kNewRealControlDoor, {2},
       "RealReadDoorState", {0}, {{"State", 15}}, 0},

      // ---- DisplayControl ----
      {Cls::kDisplay, "SetSchedulingDisplayString", {6, 2, "AB"}, fn::kNewSetSchedulingDisplayString, {6, 2, "AB"},
       "ReadSchedulingDisplayString", {0, 0, ""}, {{"ControlWord", 6}, {"Count", 2}, {"DisplayString", "AB"}}, 0},
      // Entry 0: brightness 5, 08:00 to 18:00 in minutes.
      {Cls::kDisplay, "SetDisplayBackLight", {15, B("05000000" "e0010000" "38040000")}, fn::kNewSetDisplayBackLight,
       {15, H("05000000" "e0010000" "38040000")},
       "ReadDisplayBackLight", {0, B("")},
       {{"BackLightTime", 15}, {"vBackLightInfo", H("05000000" "e0010000" "38040000" + Z(84))}}, 0},
      {Cls::kDisplay, "SetTimeDisplayString", {2, "HH:NN\r\nYY-MM"}, fn::kNewSetTimeDisplayString, {2, "HH:NN\rYY-MM"},
       "ReadTimeDisplayString", {2, ""}, {{"TimeString", "HH:NN\rYY-MM"}}, 0},
      {Cls::kDisplay, "SetCardResultType", {4, 9}, fn::kNewSetCardResultType, {4, 9},
       "ReadCardResultType", {0, 0}, {{"CardResulttype", 4}, {"CardResultParam", 9}}, 0},
      {Cls::kDisplay, "SetScreenSetup", {3, "row1;row2"}, fn::kNewSetDisplaySetupEx, {3, "row1;row2"},
       "ReadScreenSetup", {3, ""}, {{"ScreenInfo", "row1;row2"}}, 0},
      {Cls::kDisplay, "SetPowerOnDisplayString", {"Welcome"}, fn::kNewSetPowerONDislpyString, {"Welcome"},
       "ReadPowerOnDisplayString", {""}, {{"DisplayString", "Welcome"}}, 0},
      {Cls::kDisplay, "SetDeviceLoginDisplayString", {"Online", "Offline"}, fn::kNewSetDeviceLoginDisplayString,
       {"Online", "Offline"},
       "ReadDeviceLoginDisplayString", {"", ""},
       {{"ConnectionString", "Online"}, {"DisconnectionString", "Offline"}}, 0},
      {Cls::kDisplay, "SetDisplayLogoBmp", {2, B("01020304"), 4}, fn::kNewSetDeviceLogoBmp, {2, "\x01\x02\x03\x04", 4},
       "ReadDisplayLogoBMP", {2, B("ff"), 0}, {{"BmpData", H("01020304")}, {"BmpDatalen", 4}}, 0},
      {Cls::kDisplay, "SetDisplaySetup", {6, B("0a0b0c"), 3}, fn::kNewSetDisplaySetup, {6, "\x0a\x0b\x0c", 3},
       "ReadDisplaySetup", {6, B(""), 0}, {{"vDisplayInfo", H("0a0b0c")}, {"vDisplayInfoLen", 3}}, 0},
      // The terminal counts the lines of the texts shown at a swipe.
      {Cls::kDisplay, "SetCardAccessDisplayString", {"Hi\r\nthere"}, fn::kNewSetClockInResult, {"Hi\rthere"},
       "ReadCardAccessDisplayString", {8, "before"}, {{"DisplayStringCount", 2}, {"DisplayString", "Hi\rthere"}}, 0},
      {Cls::kDisplay, "SetDeviceMask", {7, "Gate"}, fn::kNewSetClockMark, {7, "Gate"},
       "ReadDeviceMask", {77, "before"}, {{"Device_Mask", 7}, {"Mask_String", "Gate"}}, 0},
  };
  // what carries both member names, so a failing row can be identified from either of its two
  // calls.
  for (const PairCase& c : cases) {
    const std::string what = std::string(c.set) + " / " + c.read;
    Json args = c.set_args;
    // Dev_ID 5 goes first. The rows store only the arguments after it, and this insert builds the
    // full argument list.
    args.insert(args.begin(), 5);
    // The Set's status is checked before its request is looked up. ExpectReceived reads the last
    // request under set_code, so each Set must come right before its check.
    EXPECT_EQ(Invoke(c.cls, c.set, args)["return"], c.status) << what;
    ExpectReceived(c.set_code, c.received, what);
    // args is reassigned from read_args, so none of the Set's values remain in the Read's argument
    // list.
    args = c.read_args;
    args.insert(args.begin(), 5);
    Json r = Invoke(c.cls, c.read, args);
    EXPECT_EQ(r["return"], c.status) << what;
    // The Read's outs are compared with the hand-written values. These hold what the Set sent
    // after the terminal decoded it, including reorderings such as the linkage's y,z,x.
    ExpectOuts(r, c.outs, what);
  }
}

// The members without a Read: what reaches the terminal.
TEST_F(DoorDisplay, SetOnlyMembersSendTheirValues) {
  // The same shape as PairCase without a Read: each row names the function code to look up and the
  // in-values the terminal must have decoded.
  const struct {
    Cls cls;
    const char* member;
    Json args;  // after Dev_ID
    uint16_t code;
    Json received;
    int32_t status;
  } cases[] = {
      // VARIANT_BOOL true is -1; the terminal gets 1.
      {Cls::kDoor, "SetDeviceAlarm", {true}, fn::kNewSetAlarm, {1}, 0},
      {Cls::kDoor, "SetDeviceAlarm", {false}, fn::kNewSetAlarm, {0}, 0},
      {Cls::kDoor, "SetDeviceBuzz", {true}, fn::kSetbuzz, {1}, 0},
      {Cls::kDoor, "SetDeviceBuzz", {false}, fn::kSetbuzz, {0}, 0},
      // DisplayInfoLen bytes of the ANSI text: "中文" is four bytes in CP936.
      {Cls::kDisplay, "SetDisplayScreen", {10, "中文", 4}, fn::kNewSetDisplayScreen, {10, "\xd6\xd0\xce\xc4", 4}, 0},
      {Cls::kDisplay, "SetDisplayScroll", {20, "scrolling text", 9}, fn::kNewSetDisplayScroll,
       {20, "scrolling", 9}, 0},
  };
  // Each request replaces the previous one under the same code. This lets the two SetDeviceAlarm
  // rows, and the two SetDeviceBuzz rows, each check their own value.
  for (const auto& c : cases) {
    Json args = c.args;
    args.insert(args.begin(), 5);
    EXPECT_EQ(Invoke(c.cls, c.member, args)["return"], c.status) << c.member;
    ExpectReceived(c.code, c.received, c.member);
  }
}

// ---------------------------------------------------------------------------
// Which outs a read writes when it fails. Three failures, each after the
// same arguments:
//   - the terminal refuses the call with its own status (41);
//   - the terminal does not answer (the library's 7);
//   - the connect fails (16): nothing at all is written, the outs come back
//     as sent.
// For the first two the outs are as `failed` says; an out not named there
// would come back as sent too, and is listed for completeness.

TEST_F(DoorDisplay, WhatEachReadWritesWhenItFails) {
  // Each numeric out is sent with a distinct value from 901 upward, and each text out as "sent".
  // An out that the failed read overwrote therefore differs from what was sent, and a swapped pair
  // shows up.
  const struct {
    Cls cls;
    const char* member;
    Json sent;    // the arguments after Dev_ID, by name in declared order
    Json failed;  // the outs after a refusal or no answer
  } cases[] = {
      // ---- DoorControl: numbers stay as the library left them (as sent),
      // tables only on 0, the time groups and the card list emptied ----
      {Cls::kDoor, "ReadDeviceDoorParam", {{"DoorOpenTime", 901}, {"DoorTimeOut", 902}},
       {{"DoorOpenTime", 901}, {"DoorTimeOut", 902}}},
      {Cls::kDoor, "ReadDeviceDoorState", {{"DoorState", "sent"}}, {{"DoorState", "sent"}}},
      {Cls::kDoor, "ReadDoorTimeParam", {{"TimeKind", 1}, {"TimeSecond", 903}}, {{"TimeSecond", 903}}},
      {Cls::kDoor, "ReadWeekProperty", {{"Weeks", "sent"}}, {{"Weeks", "sent"}}},
      {Cls::kDoor, "ReadDayProperty", {{"Days", "sent"}}, {{"Days", "sent"}}},
      {Cls::kDoor, "ReadTimeGroup", {{"TimeGroups", "sent"}}, {{"TimeGroups", ""}}},
      {Cls::kDoor, "ReadAutoCorrectTime", {{"CorrectType", 904}, {"CorrectRound", 905}, {"CorrectSecond", 906}},
       {{"CorrectType", 904}, {"CorrectRound", 905}, {"CorrectSecond", 906}}},
      {Cls::kDoor, "ReadRecordWarning", {{"RecordWarning", 907}}, {{"RecordWarning", 907}}},
      {Cls::kDoor, "ReadDoorPassword", {{"PWDType", 1}, {"Enabled", 908}, {"PWD", "sent"}},
       {{"Enabled", 908}, {"PWD", "sent"}}},
      {Cls::kDoor, "ReadDoorControlParam",
       {{"Door", 1}, {"EnableEnter", 909}, {"EnterMode", 910}, {"EnableOutput", 911}, {"OutputMode", 912}},
       {{"EnableEnter", 909}, {"EnterMode", 910}, {"EnableOutput", 911}, {"OutputMode", 912}}},
      {Cls::kDoor, "ReadDoorLinkageParam",
       {{"LinkageIndex", 1}, {"EventIndex", 913}, {"DoorCount", 914}, {"LinkageParams", "sent"}},
       {{"EventIndex", 913}, {"DoorCount", 914}, {"LinkageParams", "sent"}}},
      {Cls::kDoor, "RealReadDoorState", {{"State", 915}}, {{"State", 915}}},
      {Cls::kDoor, "ReadDoorReaderEnterType", {{"ReadIndex", 1}, {"EnterType", 916}}, {{"EnterType", 916}}},
      {Cls::kDoor, "ReadCardCountOfOpenDoor", {{"CardCount", 917}}, {{"CardCount", 917}}},
      {Cls::kDoor, "ReadCardArrayOfOpenDoor", {{"CardArrayIndex", 1}, {"Flag", 918}, {"Cards", "sent"}},
       {{"Flag", 918}, {"Cards", ""}}},
      {Cls::kDoor, "ReadCardFormatDirectory", {{"DirectorySection", 919}}, {{"DirectorySection", 919}}},
      {Cls::kDoor, "ReadBlackLightDisplayType", {{"DisplayType", 920}}, {{"DisplayType", 920}}},
      {Cls::kDoor, "ReadDoorOpenType", {{"OpenType", 921}}, {{"OpenType", 921}}},
      {Cls::kDoor, "ReadTimePeriods", {{"Count", 922}, {"TimePeriods", "sent"}},
       {{"Count", 922}, {"TimePeriods", "sent"}}},
      {Cls::kDoor, "ReadStateTimePeriodsFor943", {{"Count", 923}, {"TimePeriods", "sent"}},
       {{"Count", 923}, {"TimePeriods", "sent"}}},
      {Cls::kDoor, "ReadPassTimePeriodsFor943", {{"Count", 924}, {"TimePeriods", "sent"}},
       {{"Count", 924}, {"TimePeriods", "sent"}}},
      {Cls::kDoor, "ReadHolidayPeriodsFor943", {{"Count", 925}, {"TimePeriods", "sent"}},
       {{"Count", 925}, {"TimePeriods", "sent"}}},
      // ---- DisplayControl: texts read into a zeroed buffer and written
      // whatever the status come back empty; a byte block becomes as many
      // zero bytes as its length (which the library left alone) says; the
      // mark is the member's own variable, 0 ----
      {Cls::kDisplay, "ReadSchedulingDisplayString", {{"ControlWord", 930}, {"Count", 931}, {"DisplayString", "sent"}},
       {{"ControlWord", 930}, {"Count", 931}, {"DisplayString", ""}}},
      {Cls::kDisplay, "ReadDisplayLogoBMP", {{"BmpID", 1}, {"BmpData", B("0102030405")}, {"BmpDatalen", 3}},
       {{"BmpData", H("000000")}, {"BmpDatalen", 3}}},
      {Cls::kDisplay, "ReadDisplaySetup", {{"DisplayID", 1}, {"vDisplayInfo", B("0102030405")}, {"vDisplayInfoLen", 2}},
       {{"vDisplayInfo", H("0000")}, {"vDisplayInfoLen", 2}}},
      {Cls::kDisplay, "ReadDisplayBackLight", {{"BackLightTime", 932}, {"vBackLightInfo", B("aabbcc")}},
       {{"BackLightTime", 932}, {"vBackLightInfo", H("aabbcc")}}},
      {Cls::kDisplay, "ReadTimeDisplayString", {{"TimeType", 1}, {"TimeString", "sent"}}, {{"TimeString", ""}}},
      {Cls::kDisplay, "ReadCardAccessDisplayString", {{"DisplayStringCount", 933}, {"DisplayString", "sent"}},
       {{"DisplayStringCount", 933}, {"DisplayString", ""}}},
      {Cls::kDisplay, "ReadDeviceMask", {{"Device_Mask", 77}, {"Mask_String", "sent"}},
       {{"Device_Mask", 0}, {"Mask_String", "sent"}}},
      {Cls::kDisplay, "ReadCardResultType", {{"CardResulttype", 934}, {"CardResultParam", 935}},
       {{"CardResulttype", 934}, {"CardResultParam", 935}}},
      {Cls::kDisplay, "ReadScreenSetup", {{"ScreenID", 1}, {"ScreenInfo", "sent"}}, {{"ScreenInfo", ""}}},
      {Cls::kDisplay, "ReadPowerOnDisplayString", {{"DisplayString", "sent"}}, {{"DisplayString", "sent"}}},
      {Cls::kDisplay, "ReadDeviceLoginDisplayString",
       {{"ConnectionString", "sent on"}, {"DisconnectionString", "sent off"}},
       {{"ConnectionString", "sent on"}, {"DisconnectionString", "sent off"}}},
  };
  // Each row goes through three failures in a fixed order. The order matters: the dropped reply in
  // the second step closes the channel, and the third step relies on that.
  for (const auto& c : cases) {
    // Dev_ID 5, then each sent value in the order items() yields it, which must match the member's
    // parameter order.
    Json args = Json::array({5});
    for (const auto& [name, v] : c.sent.items()) args.push_back(v);
    // ASSERT_NO_FATAL_FAILURE ends the test if Connected hit a fatal assertion, because the
    // refusal and the dropped reply below need an open connection to act on.
    ASSERT_NO_FATAL_FAILURE(Connected());
    // Arms terminal 0 to refuse the call with its own status 41. The read must pass 41 back
    // unchanged as its return.
    sim->FailCalls(0, 1, 41);
    Json r = Invoke(c.cls, c.member, args);
    EXPECT_EQ(r["return"], 41) << c.member << ": refused";
    ExpectOuts(r, c.failed, std::string(c.member) + ", refused");

    // With the reply dropped, the read returns 7. Its outs are checked against the same failed
    // values as the refusal, so both failures must write the same outs.
    sim->DropReplies(0, 1);
    r = Invoke(c.cls, c.member, args);
    EXPECT_EQ(r["return"], 7) << c.member << ": no answer";
    ExpectOuts(r, c.failed, std::string(c.member) + ", no answer");

    // The channel went with the lost reply: the next connect is refused,
    // and every out comes back as sent.
    sim->RefuseConnects(0, true);
    // The third call fails at connect with 16, before anything is read from the terminal.
    r = Invoke(c.cls, c.member, args);
    EXPECT_EQ(r["return"], 16) << c.member << ": connect refused";
    // Every out the server returns is compared by name with what was sent, so this step covers
    // exactly the outs the reply contains.
    for (const auto& [name, v] : r["out"].items())
      EXPECT_EQ(v, c.sent[name]) << c.member << ", connect refused: " << name;
    // Clears terminal 0's faults. Without this, the refused connects would carry into the next row
    // and its first step would fail at connect.
    sim->ClearFaults(0);
  }
}

// ---------------------------------------------------------------------------
// Each member's cycle variant, seen in the library's connects and closes:
//   - with the terminal refusing connections and no connection open: one
//     connect, answered 16; the standard variant then
//     closes, DoorControl's variant (no close after a failed connect) does
//     not;
//   - with the terminal served: one connect (which finds the connection
//     open) and no close.
// SetDisplayContrast reaches no terminal at all.

enum class Variant_ { kStandard, kNoCloseAfterFailedConnect, kNoTerminal };

// Each member runs twice: once with connects refused and no connection open, and once with a
// connection already open. The counts from CycleSince tell the two variants apart.
TEST_F(DoorDisplay, EachMembersCycleVariantInConnectsAndCloses) {
  using V = Variant_;
  // args must be accepted by every member check, so each failure comes from the connect and never
  // from argument validation.
  const struct {
    Cls cls;
    const char* member;
    Json args;  // after Dev_ID; accepted by every check
    V variant;
  } cases[] = {
      {Cls::kDoor, "ReadDeviceDoorParam", {0, 0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadDeviceDoorState", {""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDeviceDoorParam", {1, 2}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDeviceDoorOpen", {"1"}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDeviceAlarm", {true}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDeviceBuzz", {true}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadDoorTimeParam", {1, 0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDoorTimeParam", {1, 2}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadWeekProperty", {""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetWeekProperty", {"1,0,1"}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadDayProperty", {""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDayProperty", {"1-2,3-4,1,0,5"}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadTimeGroup", {""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetTimeGroup", {"1,,,,,,,"}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadAutoCorrectTime", {0, 0, 0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetAutoCorrectTime", {1, 2, 3}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadRecordWarning", {0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetRecordWarning", {1}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadDoorPassword", {1, 0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDoorPassword", {1, 1, "1"}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadDoorControlParam", {1, 0, 0, 0, 0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDoorControlParam", {1, 1, 1, 1, 1}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadDoorLinkageParam", {1, 0, 0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDoorLinkageParam", {1, 1, 1, "1,2,3"}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "RealControlDoor", {1}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "RealReadDoorState", {0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadDoorReaderEnterType", {1, 0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDoorReaderEnterType", {1, 1}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadCardCountOfOpenDoor", {0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetCardCountOfOpenDoor", {1}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadCardArrayOfOpenDoor", {1, 0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetCardArrayOfOpenDoor", {1, 1, "1"}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadCardFormatDirectory", {0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetCardFormatDirectory", {1}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadBlackLightDisplayType", {0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetBlackLightDisplayType", {1}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadDoorOpenType", {0}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetDoorOpenType", {1}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadTimePeriods", {0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetTimePeriods", {0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadStateTimePeriodsFor943", {0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetStateTimePeriodsFor943", {0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadPassTimePeriodsFor943", {0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetPassTimePeriodsFor943", {0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "ReadHolidayPeriodsFor943", {0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDoor, "SetHolidayPeriodsFor943", {0, ""}, V::kNoCloseAfterFailedConnect},
      {Cls::kDisplay, "ReadSchedulingDisplayString", {0, 0, ""}, V::kStandard},
      {Cls::kDisplay, "SetSchedulingDisplayString", {1, 1, "1"}, V::kStandard},
      {Cls::kDisplay, "ReadDisplayLogoBMP", {1, B(""), 0}, V::kStandard},
      {Cls::kDisplay, "SetDisplayLogoBmp", {1, B("01"), 1}, V::kStandard},
      {Cls::kDisplay, "ReadDisplaySetup", {1, B(""), 0}, V::kStandard},
      {Cls::kDisplay, "SetDisplaySetup", {1, B("01"), 1}, V::kStandard},
      {Cls::kDisplay, "SetDisplayScreen", {1, "x", 1}, V::kStandard},
      {Cls::kDisplay, "SetDisplayScroll", {1, "x", 1}, V::kStandard},
      {Cls::kDisplay, "ReadDisplayBackLight", {0, B("")}, V::kStandard},
      {Cls::kDisplay, "SetDisplayBackLight", {1, B("01")}, V::kStandard},
      {Cls::kDisplay, "ReadTimeDisplayString", {1, ""}, V::kStandard},
      {Cls::kDisplay, "SetTimeDisplayString", {1, "1"}, V::kStandard},
      {Cls::kDisplay, "ReadCardAccessDisplayString", {0, ""}, V::kStandard},
      {Cls::kDisplay, "SetCardAccessDisplayString", {"1"}, V::kStandard},
      {Cls::kDisplay, "SetDeviceMask", {1, "1"}, V::kStandard},
      {Cls::kDisplay, "ReadDeviceMask", {0, ""}, V::kStandard},
      // Connects, and has nothing to call.
      {Cls::kDisplay, "ReadDisplayContrast", {0}, V::kStandard},
      {Cls::kDisplay, "SetDisplayContrast", {0}, V::kNoTerminal},
      {Cls::kDisplay, "ReadCardResultType", {0, 0}, V::kStandard},
      {Cls::kDisplay, "SetCardResultType", {1, 1}, V::kStandard},
      {Cls::kDisplay, "ReadScreenSetup", {1, ""}, V::kStandard},
      {Cls::kDisplay, "SetScreenSetup", {1, "1"}, V::kStandard},
      {Cls::kDisplay, "ReadPowerOnDisplayString", {""}, V::kStandard},
      {Cls::kDisplay, "SetPowerOnDisplayString", {"1"}, V::kStandard},
      {Cls::kDisplay, "ReadDeviceLoginDisplayString", {"", ""}, V::kStandard},
      {Cls::kDisplay, "SetDeviceLoginDisplayString", {"1", "2"}, V::kStandard},
  };
  // 46 DoorControl rows and 26 DisplayControl rows. The count guards the table against a dropped
  // or duplicated row.
  EXPECT_EQ(std::size(cases), 46u + 26u) << "every member of both classes";
  for (const auto& c : cases) {
    Json args = c.args;
    args.insert(args.begin(), 5);

    // A terminal that is not in the directory: the all-zero block fails to
    // connect and the standard cycle closes, so no connection is left.
    ASSERT_EQ(Invoke(dev, "TestConnection", {99})["return"], 5) << c.member;
    // Connects to terminal 0 are refused until the second half allows them again. mark is taken
    // after the TestConnection call, so that call's own connect is not counted.
    sim->RefuseConnects(0, true);
    size_t mark = LibraryCalls().size();
    Json r = Invoke(c.cls, c.member, args);
    // CycleSince counts only the library calls logged after mark, which means only this member's
    // connects and closes.
    Cycle refused = CycleSince(mark);
    // SetDisplayContrast makes no library call at all: no return is written and nothing is
    // connected or closed.
    if (c.variant == V::kNoTerminal) {
      EXPECT_TRUE(r["return"].is_null()) << c.member << ": Result not written";
      EXPECT_EQ(refused.connects, 0) << c.member;
      EXPECT_EQ(refused.closes, 0) << c.member;
    } else {
      EXPECT_EQ(r["return"], 16) << c.member;
      EXPECT_EQ(refused.connects, 1) << c.member;
      // The expected close count comes from the row's variant: 1 for a DisplayControl member, 0
      // for a DoorControl member.
      EXPECT_EQ(refused.closes_after_connect, c.variant == V::kStandard ? 1 : 0) << c.member;
    }

    // Connects are allowed again, and Connected opens a connection, so the call below finds it
    // already open.
    sim->RefuseConnects(0, false);
    ASSERT_NO_FATAL_FAILURE(Connected());
    mark = LibraryCalls().size();
    r = Invoke(c.cls, c.member, args);
    Cycle served = CycleSince(mark);
    if (c.variant == V::kNoTerminal) {
      EXPECT_TRUE(r["return"].is_null()) << c.member;
      EXPECT_EQ(served.connects, 0) << c.member;
    } else {
      // A served call returns 0 even with the minimal arguments from the row.
      EXPECT_EQ(r["return"], 0) << c.member;
      EXPECT_EQ(served.connects, 1) << c.member;
    }
    // Checked for every variant: no member closes a connection that it found open.
    EXPECT_EQ(served.closes, 0) << c.member;
  }
}

// ---------------------------------------------------------------------------
// The door tables' texts: written, received as blocks, read back as text.
// Each case carries the items a client may write: empty items, quoted items
// with a doubled quote, a trailing comma, hexadecimal numbers, texts cut to
// their fields.

struct TableCase {
  const char* what;
  const char* set;
  Json set_args;  // after Dev_ID
  uint16_t set_code;
  Json received;
  const char* read;
  Json read_args;     // after Dev_ID
  const char* out;    // the read's text out
  const char* text;   // what it reads back
};

// Each row writes one table text, compares the decoded block, and then reads the table back as
// text through the out named in the row.
TEST_F(DoorDisplay, DoorTableTextsBecomeBlocksAndReadBack) {
  const TableCase cases[] = {
      {"week: an empty flag item, a trailing comma, $ and 0x numbers, a quoted flag",
       "SetWeekProperty", {"1,0,5\r\n0,,$1F,\r\n\"1\",1,0x20"}, fn::kNewSetWeekProperty,
       {H("010005000000" "00001f000000" "010120000000")},
       "ReadWeekProperty", {""}, "Weeks", "1,0,5\r\n0,0,31\r\n1,1,32\r\n0,0,0\r\n0,0,0\r\n0,0,0\r\n0,0,0\r\n"},
      {"day: the worked example with its trailing comma; a range without '-', $ numbers, lenient flags",
       "SetDayProperty", {"08-30,17-45,1,0,99,\r\n7,$10-x,1,01,0x10"}, fn::kNewSetDayProperty,
       {2, H("08000000" "1e000000" "11000000" "2d000000" "01" "00" "63000000"
             "00000000" "07000000" "10000000" "00000000" "01" "01" "10000000")},
       "ReadDayProperty", {""}, "Days", "08-30,17-45,1,0,99,\r\n00-07,16-00,1,1,16,\r\n"},
      {"time group: slots 0 and 2 in use, an empty line, a slot whose item is no number",
       "SetTimeGroup", {"5,,7,,,,,,\r\n\r\nx,,,,,,,1"}, fn::kNewSetTimeGroup,
       {3, H("0105000000" "0000000000" "0107000000" + Z(25) + Z(40) + "0100000000" + Z(30) + "0101000000")},
       "ReadTimeGroup", {""}, "TimeGroups", "5,,7,,,,,,\r\n,,,,,,,,\r\n0,,,,,,,1,\r\n"},
      {"linkage: written x,y,z reads back y,z,x; $FF and -1; DoorCount 7 is not used",
       "SetDoorLinkageParam", {1, 2, 7, "1,2,3\r\n-1,$FF,x"}, fn::kNewSetDoorLinkageParam,
       {1, 2, 2, H("02000000" "03000000" "01000000" "ff000000" "00000000" "ffffffff")},
       "ReadDoorLinkageParam", {1, 0, 0, ""}, "LinkageParams", "2,3,1,\r\n255,0,-1,\r\n"},
      {"multi-card: a quoted card with a comma and a doubled quote, an empty card, a trailing comma",
       "SetCardArrayOfOpenDoor", {2, 1, "111,\"2,2\"\"2\",,333,"}, fn::kNewSetCardArrayOfOpenDoor,
       {2, 1, H("313131" + Z(13) + "322c322232" + Z(11) + Z(16) + "333333")},
       "ReadCardArrayOfOpenDoor", {2, 0, ""}, "Cards", "111,2,2\"2,,333,,,,,,,"},
      {"time period: the worked example; $ and 0x halves, a flag written 01, empty and non-numeric numbers",
       "SetTimePeriods", {2, "08:30,17:45,1,10,20,30,40\r\n$8:0x1E,17:45,01,,x,$10,-5"}, fn::kNewSetTimePeriods,
       {2, H("08000000" "1e000000" "11000000" "2d000000" "01" "0a000000" "14000000" "1e000000" "28000000" "00000000"
             "08000000" "1e000000" "11000000" "2d000000" "01" "00000000" "00000000" "10000000" "fbffffff")},
       "ReadTimePeriods", {0, ""}, "TimePeriods", "08:30,17:45,1,10,20,30,40,\r\n08:30,17:45,1,0,0,16,-5,\r\n"},
      {"state time: the worked example; $17 is 23, a mask with a non-binary digit",
       "SetStateTimePeriodsFor943", {2, "0,23,5,17,45,100,7,0000101\r\nskip,$17,0,0x0A,59,1,2,1x1"},
       fn::kNewSetStateTimeParamFor943,
       {2, H("17000000" "05000000" "11000000" "2d000000" "00" "64000000" "07000000" + Z(8) + "05000000"
             "17000000" "00000000" "0a000000" "3b000000" "00" "01000000" "02000000" + Z(8) + "05000000")},
       "ReadStateTimePeriodsFor943", {0, ""}, "TimePeriods",
       "17:05,11:2D,100,07,0000101,\r\n17:00,0A:3B,01,02,0000101,\r\n"},
      {"pass time: the worked example; a quoted text with doubled quotes, an empty text and mask",
       "SetPassTimePeriodsFor943", {2, "3,Morning,\"Gate A\",101,110\r\n$10,\"say \"\"hi\"\"\",,11111111,"},
       fn::kNewSetPassTimeParamFor943,
       {2, H("03000000" "4d6f726e696e67" + Z(5) + "476174652041" + Z(6) + "06000000" "05000000"
             "10000000" "7361792022686922" + Z(4) + Z(12) + "00000000" "ff000000")},
       "ReadPassTimePeriodsFor943", {0, ""}, "TimePeriods",
       "3,Morning,Gate A,101,0000110,\r\n16,say \"hi\",,11111111,0000000,\r\n"},
      {"holiday: the worked example; a name cut to its 11 bytes, 0x7FFFFFFF",
       "SetHolidayPeriodsFor943", {2, "1,NewYear,\"First day\",20240101\r\n-2,\"A very long name\",x,0x7FFFFFFF"},
       fn::kNewSetHolidayParamFor943,
       {2, H("01000000" "4e6577596561" "72" + Z(5) + "4669727374206461" "79" + Z(7) + "e5d63401"
             "feffffff" "412076657279206c6f6e67" "00" "78" + Z(15) + "ffffff7f")},
       "ReadHolidayPeriodsFor943", {0, ""}, "TimePeriods",
       "01,NewYear,First day,20240101,\r\n-02,A very long,x,2147483647,\r\n"},
  };
  // All rows go to the door object, and each expects 0 from both the Set and the Read.
  for (const TableCase& c : cases) {
    Json args = c.set_args;
    args.insert(args.begin(), 5);
    EXPECT_EQ(Invoke(Cls::kDoor, c.set, args)["return"], 0) << c.what;
    ExpectReceived(c.set_code, c.received, c.what);
    args = c.read_args;
    args.insert(args.begin(), 5);
    Json r = Invoke(Cls::kDoor, c.read, args);
    EXPECT_EQ(r["return"], 0) << c.what;
    // Only the single text out named by out is compared, and it is compared as a whole string,
    // line breaks and trailing commas included.
    EXPECT_EQ(r["out"][c.out], c.text) << c.what;
  }
}

// Lines beyond what a table takes are not sent: the week takes seven, the
// day sixteen (its block holds 32), the time groups sixteen, the linkage
// eight.
TEST_F(DoorDisplay, LinesBeyondATablesShareAreNotSent) {
  // Builds n copies of the line, each ending in \r\n, including the last one.
  auto lines = [](const std::string& line, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += line + "\r\n";
    return text;
  };
  // Concatenates the hex text n times, building the expected block of n identical records.
  auto repeat = [](const std::string& hex, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += hex;
    return out;
  };
  // Traced: nine week lines of 1,1,9 give seven records of 01 01 09000000, and the two extra lines
  // are dropped. Twelve cards give ten records, each starting with the byte 31 for the card "1".
  // The day count sent is 16, not 20.
  const struct {
    const char* what;
    const char* member;
    Json args;  // after Dev_ID
    uint16_t code;
    Json received;
  } cases[] = {
      {"week: 9 lines, 7 sent", "SetWeekProperty", {lines("1,1,9", 9)}, fn::kNewSetWeekProperty,
       {H(repeat("010109000000", 7))}},
      {"day: 20 lines, 16 sent with the count 16", "SetDayProperty", {lines("00-00,00-00,1,1,0", 20)},
       fn::kNewSetDayProperty, {16, H(repeat(Z(16) + "0101" + Z(4), 16))}},
      {"time group: 17 lines, 16 sent", "SetTimeGroup", {lines("1,,,,,,,", 17)}, fn::kNewSetTimeGroup,
       {16, H(repeat("0101000000" + Z(35), 16))}},
      {"linkage: 9 lines, 8 sent", "SetDoorLinkageParam", {1, 2, 3, lines("1,1,1", 9)}, fn::kNewSetDoorLinkageParam,
       {1, 2, 8, H(repeat("010000000100000001000000", 8))}},
      {"multi-card: 12 cards, 10 sent", "SetCardArrayOfOpenDoor", {1, 2, "1,1,1,1,1,1,1,1,1,1,2,2"},
       fn::kNewSetCardArrayOfOpenDoor, {1, 2, H(repeat("31" + Z(15), 10))}},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args.insert(args.begin(), 5);
    // Lines beyond a table's share are dropped silently: the Set still returns 0.
    EXPECT_EQ(Invoke(Cls::kDoor, c.member, args)["return"], 0) << c.what;
    ExpectReceived(c.code, c.received, c.what);
  }
}

// A text that does not parse, and a Count outside its table, give 12 before
// any connect: the library is not asked to connect and the terminal
// receives nothing.
TEST_F(DoorDisplay, AnUnparsableTableTextGives12WithoutConnecting) {
  // 2147483648 is one past 2147483647, the largest signed 32-bit value, which the holiday row
  // earlier accepts written as 0x7FFFFFFF. Count 33 and Count 17 are each one past the 32 or 16
  // entries their table holds.
  const struct {
    const char* what;
    const char* member;
    Json args;  // after Dev_ID
    uint16_t code;
  } cases[] = {
      {"week number above 32 bits", "SetWeekProperty", {"1,0,2147483648"}, fn::kNewSetWeekProperty},
      {"week number in hexadecimal above 32 bits", "SetWeekProperty", {"1,0,$100000000"}, fn::kNewSetWeekProperty},
      {"week number empty", "SetWeekProperty", {"1,0,"}, fn::kNewSetWeekProperty},
      {"week line of two items", "SetWeekProperty", {"1,0"}, fn::kNewSetWeekProperty},
      {"day line of four items", "SetDayProperty", {"1-2,3-4,1,0"}, fn::kNewSetDayProperty},
      {"time-group line of three items", "SetTimeGroup", {"1,2,3"}, fn::kNewSetTimeGroup},
      {"linkage line of two items", "SetDoorLinkageParam", {1, 1, 1, "1,2"}, fn::kNewSetDoorLinkageParam},
      {"card number of 16 characters", "SetCardArrayOfOpenDoor", {1, 1, "1234567890123456"},
       fn::kNewSetCardArrayOfOpenDoor},
      {"time without ':'", "SetTimePeriods", {1, "0830,17:45,1,1,1,1,1"}, fn::kNewSetTimePeriods},
      {"hour that is no number", "SetTimePeriods", {1, "8h:30,17:45,1,1,1,1,1"}, fn::kNewSetTimePeriods},
      {"Count 2 with one line", "SetTimePeriods", {2, "08:30,17:45,1,1,1,1,1"}, fn::kNewSetTimePeriods},
      {"Count -1", "SetTimePeriods", {-1, ""}, fn::kNewSetTimePeriods},
      {"Count 33 for 32 time periods", "SetTimePeriods", {33, ""}, fn::kNewSetTimePeriods},
      {"state-time hour out of range", "SetStateTimePeriodsFor943", {1, "0,99999999999,0,0,0,0,0,1"},
       fn::kNewSetStateTimeParamFor943},
      {"Count 33 for 32 state times", "SetStateTimePeriodsFor943", {33, ""}, fn::kNewSetStateTimeParamFor943},
      {"Count 17 for 16 pass times", "SetPassTimePeriodsFor943", {17, ""}, fn::kNewSetPassTimeParamFor943},
      {"pass-time number empty", "SetPassTimePeriodsFor943", {1, ",a,b,1,1"}, fn::kNewSetPassTimeParamFor943},
      {"holiday number above 32 bits", "SetHolidayPeriodsFor943", {1, "1,a,b,2147483648"},
       fn::kNewSetHolidayParamFor943},
      {"Count 17 for 16 holidays", "SetHolidayPeriodsFor943", {17, ""}, fn::kNewSetHolidayParamFor943},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args.insert(args.begin(), 5);
    // mark and received are both taken before the call, so only this call's connects and requests
    // are counted.
    const size_t mark = LibraryCalls().size();
    const uint64_t received = sim->Received(0, c.code);
    EXPECT_EQ(Invoke(Cls::kDoor, c.member, args)["return"], 12) << c.what;
    // No connect may be attempted: the 12 must come from checking the text alone.
    EXPECT_EQ(CycleSince(mark).connects, 0) << c.what;
    // The simulator's received count for this code must not change, so the terminal gets nothing
    // at all from the rejected call.
    EXPECT_EQ(sim->Received(0, c.code), received) << c.what;
  }
}

// ---------------------------------------------------------------------------
// DisplayControl's own rules.

TEST_F(DoorDisplay, BacklightIs96BytesOnSuccessAndUntouchedOnFailure) {
  // Twelve bytes are entry 0 of a zeroed table.
  ASSERT_EQ(Invoke(Cls::kDisplay, "SetDisplayBackLight", {5, 30, B("07000000" "3c000000" "78000000")})["return"], 0);
  // Sets BackLightTime 30 with a 12-byte array, entry 0 of the table.
  ExpectReceived(fn::kNewSetDisplayBackLight, {30, H("07000000" "3c000000" "78000000")}, "12-byte array");
  // The block sent is 96 bytes long even though only 12 bytes were written.
  EXPECT_EQ(sim->LastRequest(0, fn::kNewSetDisplayBackLight)->at(1).bytes.size(), 96u);
  // Longer than the table: its first 96 bytes.
  std::string long_hex;
  // 100 bytes of 5a, written as 200 hex characters. The first 192 characters are the 96 bytes the
  // block holds.
  for (int i = 0; i < 100; ++i) long_hex += "5a";
  ASSERT_EQ(Invoke(Cls::kDisplay, "SetDisplayBackLight", {5, 31, B(long_hex)})["return"], 0);
  ExpectReceived(fn::kNewSetDisplayBackLight, {31, H(long_hex.substr(0, 192))}, "100-byte array");

  // The one-byte array sent as vBackLightInfo is replaced by the 96 stored bytes, and
  // BackLightTime comes back as 31 from the last Set.
  Json r = Invoke(Cls::kDisplay, "ReadDisplayBackLight", {5, 0, B("01")});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["BackLightTime"], 31);
  EXPECT_EQ(Hex(JsonToVariant(r["out"]["vBackLightInfo"]).bytes()), long_hex.substr(0, 192));

  // After a refused read, the 3-byte array that was sent comes back unchanged rather than as a
  // 96-byte block.
  sim->FailCalls(0, 1, 9);
  r = Invoke(Cls::kDisplay, "ReadDisplayBackLight", {5, 0, B("010203")});
  EXPECT_EQ(r["return"], 9);
  EXPECT_EQ(Hex(JsonToVariant(r["out"]["vBackLightInfo"]).bytes()), "010203");
}

TEST_F(DoorDisplay, TimeAndCardTextsSendCrLfAsCr) {
  // Only the pair \r\n becomes \r: a lone \n, a lone \r and \n\r pass through unchanged, and a
  // trailing \r\n becomes a trailing \r.
  const struct {
    const char* text;
    const char* sent;
  } cases[] = {
      {"HH:NN\r\nYY", "HH:NN\rYY"},
      {"a\r\n\r\nb\r\n", "a\r\rb\r"},
      {"only\nLF\n", "only\nLF\n"},
      {"lone\rCR", "lone\rCR"},
      {"LF CR\n\r", "LF CR\n\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Invoke(Cls::kDisplay, "SetTimeDisplayString", {5, 1, c.text})["return"], 0) << c.text;
    ExpectReceived(fn::kNewSetTimeDisplayString, {1, c.sent}, c.text);
    // The return of SetCardAccessDisplayString is not checked here; only the text the terminal
    // received is.
    Invoke(Cls::kDisplay, "SetCardAccessDisplayString", {5, c.text});
    ExpectReceived(fn::kNewSetClockInResult, {c.sent}, c.text);
  }
}

TEST_F(DoorDisplay, ByteBlocksReadAsLongAsTheLengthSays) {
  // A logo of 300 bytes: the read gives exactly those.
  std::string logo_hex;
  // 300 bytes of c3, written as 600 hex characters.
  for (int i = 0; i < 300; ++i) logo_hex += "c3";
  ASSERT_EQ(Invoke(Cls::kDisplay, "SetDisplayLogoBmp", {5, 1, B(logo_hex), 300})["return"], 0);
  // The one-byte ff array and the length 0 are outs. The read replaces them with the 300 stored
  // bytes and the length 300.
  Json r = Invoke(Cls::kDisplay, "ReadDisplayLogoBMP", {5, 1, B("ff"), 0});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["BmpDatalen"], 300);
  EXPECT_EQ(Hex(JsonToVariant(r["out"]["BmpData"]).bytes()), logo_hex);
  // A terminal that reports a length above the buffer: never more than its
  // 1024 bytes.
  std::vector<uint8_t> block(1024, 0xEE);
  // Makes the simulator answer ReadDisplaySetup with a 1024-byte block and a length of 5000, which
  // is more than the block holds.
  sim->Answer(0, fn::kNewReadDisplaySetup, {sdk::Value{.bytes = block}, sdk::Value{.i = 5000}});
  r = Invoke(Cls::kDisplay, "ReadDisplaySetup", {5, 1, B(""), 0});
  // The length out is passed through as the terminal gave it, while the bytes stop at the 1024 in
  // the buffer.
  EXPECT_EQ(r["out"]["vDisplayInfoLen"], 5000);
  EXPECT_EQ(JsonToVariant(r["out"]["vDisplayInfo"]).bytes(), block);
  // A negative length: no bytes.
  sim->Answer(0, fn::kNewReadDisplaySetup, {sdk::Value{.bytes = block}, sdk::Value{.i = -4}});
  r = Invoke(Cls::kDisplay, "ReadDisplaySetup", {5, 1, B("01"), 0});
  EXPECT_EQ(JsonToVariant(r["out"]["vDisplayInfo"]).bytes().size(), 0u);
}

TEST_F(DoorDisplay, LengthsTheLibraryReadsByAreCheckedBeforeConnecting) {
  const struct {
    const char* what;
    const char* member;
    Json args;  // after Dev_ID
  } cases[] = {
      {"BmpDatalen above 1024", "SetDisplayLogoBmp", {1, B(Z(1100)), 1025}},
      {"BmpDatalen negative", "SetDisplayLogoBmp", {1, B("01"), -1}},
      {"BmpDatalen of a value that is no byte array", "SetDisplayLogoBmp", {1, 7, 1}},
      {"DisplayInfoLen above 1024", "SetDisplayScreen", {1, "text", 1025}},
      {"DisplayInfoLen negative", "SetDisplayScroll", {1, "text", -1}},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args.insert(args.begin(), 5);
    // mark is taken per row, so each row's connect count starts from zero.
    const size_t mark = LibraryCalls().size();
    // Each row gives 12 before connecting, for a length above 1024, a negative length, or a data
    // value that is not a byte array.
    EXPECT_EQ(Invoke(Cls::kDisplay, c.member, args)["return"], 12) << c.what;
    EXPECT_EQ(CycleSince(mark).connects, 0) << c.what;
  }
  // Within the limits: the bytes the length names, from the start.
  EXPECT_EQ(Invoke(Cls::kDisplay, "SetDisplayLogoBmp", {5, 1, B("0102030405"), 3})["return"], 0);
  ExpectReceived(fn::kNewSetDeviceLogoBmp, {1, "\x01\x02\x03", 3}, "3 of 5 bytes");
  // 7 is not a byte array, so no bytes are sent. With length 0 the call is accepted, and its
  // return is not checked.
  Invoke(Cls::kDisplay, "SetDisplayLogoBmp", {5, 2, 7, 0});
  ExpectReceived(fn::kNewSetDeviceLogoBmp, {2, "", 0}, "no byte array, no bytes");
  // A length above the array: the array's bytes, then zeros up to the
  // length; the terminal keeps them all.
  EXPECT_EQ(Invoke(Cls::kDisplay, "SetDisplayLogoBmp", {5, 3, B("0102"), 5})["return"], 0);
  ExpectReceived(fn::kNewSetDeviceLogoBmp, {3, std::string("\x01\x02\0\0\0", 5), 5}, "2 bytes and 3 zeros");
  // Setting one byte with length 3 and then reading back shows that the terminal stored the padded
  // three bytes 0a 00 00.
  EXPECT_EQ(Invoke(Cls::kDisplay, "SetDisplaySetup", {5, 7, B("0a"), 3})["return"], 0);
  Json r = Invoke(Cls::kDisplay, "ReadDisplaySetup", {5, 7, B(""), 0});
  EXPECT_EQ(r["out"]["vDisplayInfoLen"], 3);
  EXPECT_EQ(Hex(JsonToVariant(r["out"]["vDisplayInfo"]).bytes()), "0a0000");
  // An empty array with length 4 sends four zero bytes.
  EXPECT_EQ(Invoke(Cls::kDisplay, "SetDisplaySetup", {5, 8, B(""), 4})["return"], 0);
  ExpectReceived(fn::kNewSetDisplaySetup, {8, std::string(4, '\0'), 4}, "an empty array and 4 zeros");
}

TEST_F(DoorDisplay, TheDeviceMarkComesBackEvenOnFailure) {
  // 0x5A is 90. It is stored together with the text Gate-7 and read back unchanged on success.
  ASSERT_EQ(Invoke(Cls::kDisplay, "SetDeviceMask", {5, 0x5A, "Gate-7"})["return"], 0);
  Json r = Invoke(Cls::kDisplay, "ReadDeviceMask", {5, 1, "before"});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["Device_Mask"], 0x5A);
  EXPECT_EQ(r["out"]["Mask_String"], "Gate-7");

  sim->FailCalls(0, 1, 9);
  // The client sends 77 as Device_Mask and "before" as the text. On failure, only the text comes
  // back as sent.
  r = Invoke(Cls::kDisplay, "ReadDeviceMask", {5, 77, "before"});
  EXPECT_EQ(r["return"], 9);
  EXPECT_EQ(r["out"]["Device_Mask"], 0) << "the member's own mark, not the client's 77";
  EXPECT_EQ(r["out"]["Mask_String"], "before");
  // A null text pointer stays null when the library does not set it.
  sim->FailCalls(0, 1, 9);
  // The failed read leaves the text out unset, so the null sent comes back as null.
  r = Invoke(Cls::kDisplay, "ReadDeviceMask", {5, 77, nullptr});
  EXPECT_TRUE(r["out"]["Mask_String"].is_null());
}

TEST_F(DoorDisplay, TheContrastMembersHaveNoLibraryCall) {
  // SetDisplayContrast: nothing at all.
  size_t mark = LibraryCalls().size();
  // No return is written at all, so the Result comes back null, and no connect is logged.
  Json r = Invoke(Cls::kDisplay, "SetDisplayContrast", {5, 40});
  EXPECT_TRUE(r["return"].is_null()) << r.dump();
  EXPECT_EQ(CycleSince(mark).connects, 0);
  // ReadDisplayContrast: the connect's status, Contrast as sent.
  mark = LibraryCalls().size();
  r = Invoke(Cls::kDisplay, "ReadDisplayContrast", {5, 41});
  EXPECT_EQ(r["return"], 0);
  EXPECT_EQ(r["out"]["Contrast"], 41);
  // Exactly one connect: the member connects and then has nothing to call.
  EXPECT_EQ(CycleSince(mark).connects, 1);
  // A terminal not in the directory: the library's status for an all-zero
  // block.
  EXPECT_EQ(Invoke(Cls::kDisplay, "ReadDisplayContrast", {99, 41})["return"], 5);
}

TEST_F(DoorDisplay, LongTextsAreCutAtACharacterBoundary) {
  // 1023 bytes is the longest text sent whole; 1024 is cut by one.
  const std::string a1023(1023, 'a');
  const std::string a1024(1024, 'a');
  std::string han;  // 600 characters of two ANSI bytes each
  std::string han_ansi;
  // 中 is three bytes in UTF-8 and two in the ANSI text (d6 d0), so 600 of them are 1800 UTF-8
  // bytes and 1200 ANSI bytes.
  for (int i = 0; i < 600; ++i) {
    han += "中";
    han_ansi += "\xd6\xd0";
  }
  // 1022 bytes is 511 whole characters. A 512th character would need bytes 1023 and 1024, which is
  // past the 1023-byte limit the first two rows show, so it is dropped whole.
  const struct {
    const char* what;
    std::string text;
    std::string sent;
  } cases[] = {
      {"1023 characters: whole", a1023, a1023},
      {"1024 characters: the first 1023", a1024, a1023},
      {"600 double-byte characters: 511 of them, never half of one", han, han_ansi.substr(0, 1022)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Invoke(Cls::kDisplay, "SetPowerOnDisplayString", {5, c.text})["return"], 0) << c.what;
    ExpectReceived(fn::kNewSetPowerONDislpyString, {c.sent}, c.what);
  }
  // The read returns the last text set, the 1022-byte one, converted back to UTF-8: 511 characters
  // times 3 bytes is 1533 bytes.
  Json r = Invoke(Cls::kDisplay, "ReadPowerOnDisplayString", {5, ""});
  EXPECT_EQ(r["out"]["DisplayString"], han.substr(0, 511 * 3)) << "UTF-8 again, 3 bytes a character";
}
